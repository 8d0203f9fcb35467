/*
 * Builds an OS image from a recipe and declares the command line that starts it. runBuild hands
 * several variants to runVariantBuilds and otherwise makes one BuildRun, whose run() loads and
 * checks the recipe, checks the options, prepares sandbox and privilege, builds, then copies,
 * pushes, tests and cleans up as asked. Each step leaves its outcome in the shared report_ and in
 * optional members that later steps read, so the order in run() matters. In JSON mode a failure
 * goes through fail(), which prints the report as the document on standard output.
 */
#include <unistd.h>

#include <algorithm>

#include <cstdlib>

#include "base/logger.h"
#include "base/paths.h"
#include "boot/secure_boot.h"
#include "base/privilege.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/terminal_hand_over.h"
#include "builder/builder.h"
#include "cli/cache_commands.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/copy_file.h"
#include "cli/cache_remote.h"
#include "cli/json_result.h"
#include "publish/registry.h"
#include "provenance/signing.h"
#include "recipe/recipe.h"
#include "builder/stage_table.h"
#include "builder/steps.h"
#include "recipe/checked_recipe.h"
#include "recipe/test_options.h"
#include "system/tree_shell.h"

namespace oak::cli {

namespace {

// Verbose is tested first, so it wins when both flags are given: --verbose with --quiet logs at
// Debug.
base::Level buildLevel(const GlobalOptions& global, const BuildOptions& options) {
  if (global.verbose) return base::Level::Debug;
  if (options.quiet) return base::Level::Error;
  return base::Level::Info;
}

// A key that is absent gives an empty string, so callers can print or store the result without a
// check of their own.
std::string metadataEntry(const builder::BuildResult& result, const std::string& key) {
  auto it = result.metadata.find(key);
  return it == result.metadata.end() ? std::string() : it->second;
}

// The time table after a build: the image steps, each stage under "stages", the total.
std::string timeTable(const builder::Builder& b, const std::vector<builder::StepTime>& steps, double total) {
  // A vector of pairs keeps the rows in the order the steps ran, and lets the stage rows be
  // slipped in right behind "stages".
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& step : steps) {
    rows.emplace_back(step.name, step.seconds);
    if (step.name != "stages") continue;
    // Stages are numbered from 1, as --refresh-from counts them, so a number read here can be
    // given back to that option.
    size_t n = 0;
    for (const auto& stage : b.stageTimes()) rows.emplace_back(fmt::format("  {} {}", ++n, stage.type), stage.seconds);
  }
  // The total is the caller's wall-clock time, not the sum of the rows: the stage rows are part of
  // "stages" and would count twice, and the tests and the clean-up have no row at all.
  rows.emplace_back("total", total);
  // All labels are measured before any is printed, so the seconds line up. With the labels
  // "stages", "  1 base" and "total" the width is 8, and the shorter two are padded to it.
  size_t width = 0;
  for (const auto& [label, seconds] : rows) width = std::max(width, label.size());
  std::string text = "\n⏱️  Time per step:\n";
  for (const auto& [label, seconds] : rows) text += fmt::format("  {:<{}}  {:7.1f} s\n", label, width, seconds);
  return text;
}

// Counts the cached stages at the head of the list and stops at the first that ran. Cached,
// cached, ran gives 2; a first stage that ran gives 0, even if later ones were cached.
size_t resumedAfter(const builder::Builder& b) {
  // Restored stages followed by one that ran: an earlier build stopped (or was changed) there.
  const auto& stages = b.stageTimes();
  size_t restored = 0;
  while (restored < stages.size() && stages[restored].cached) ++restored;
  // When every stage was restored nothing was resumed, so that case gives 0 just as a build with
  // no restored stage does. Callers take 0 as "nothing to tell".
  return restored > 0 && restored < stages.size() ? restored : 0;
}

// The tree as the failed stage left it, in that stage's sandbox. The cache stored
// nothing of it and records no state for it, so nothing done here is kept.
void openFailureShell(const builder::Builder& b, base::Level level) {
  // Written straight to standard error rather than through say(), so the notice appears under
  // --quiet too and stays out of a JSON document.
  writeErr(fmt::format("\n🐚 A shell in the tree of {} ({}); exit it to end the build\n", b.currentStep(),
                       b.layout().rootfs()));
  base::Logger logger(level);
  // The writer works on the Builder's own root file system, host and sandbox, so run() has to call
  // this while its Builder is still alive and before any clean-up.
  stage::TreeWriter tree(b.host().seam, b.layout().rootfs(), b.layout().root(), logger, b.sandbox());
  // The outcome is only told, never returned: the build has failed already, and run() goes on to
  // report the stage's error whatever the shell did.
  if (auto status = system::runTreeShell(tree, {}); !status)
    writeErr(fmt::format("⚠️  The shell did not run: {}\n", status.error().message()));
  else
    writeErr(fmt::format("🐚 The shell exited with status {}; the build failed\n", *status));
}

// The Secure Boot pair: each file from the command line, else the environment (CI passes
// secrets as files), else the recipe (relative to its directory). Signing is asked for
// by output.secure_boot or by either option; the pair is checked before any work.
base::Result<std::optional<boot::SecureBootSigner>> secureBootSigner(const BuildOptions& options,
                                                                     const recipe::Recipe& recipe,
                                                                     const std::string& recipePath) {
  // Three outcomes: an empty optional when signing was not asked for, an error when it was asked
  // for but cannot be done, and a signer that passed the check.
  const auto& asked = recipe.output.secureBoot;
  // The environment variables are left out of this test on purpose of the rule above: having them
  // set supplies files but does not by itself turn signing on.
  if (!asked.given && options.secureBootKey.empty() && options.secureBootCertificate.empty())
    return std::optional<boot::SecureBootSigner>();
  // Reached only once signing is wanted, so a recipe that does not boot through a unified kernel
  // image is refused here instead of being built unsigned.
  if (!recipe::bootsUki(recipe.output))
    return base::fail("--secure-boot-key: needs output.boot: uki (it signs systemd-boot and the unified kernel images)");
  // Runs once for the key and once for the certificate, so the two may come from different places,
  // such as the key from the environment and the certificate from the recipe.
  auto choose = [&](const std::string& given, const char* variable, const std::string& written) -> std::string {
    if (!given.empty()) return given;
    // A variable that is set but empty counts as not set, and the choice falls through to the
    // recipe.
    if (const char* value = std::getenv(variable); value && *value) return value;
    if (written.empty()) return {};
    // Only the recipe's own path is tied to the recipe's directory: "keys/db.key" written in
    // fleet/server.yml is looked for below fleet. Paths from the command line or the environment
    // are used as given, thus relative to the current directory.
    return written.front() == '/' ? written : base::joinPath(base::dirName(recipePath), written);
  };
  const std::string key = choose(options.secureBootKey, kSecureBootKeyVariable, asked.key);
  const std::string certificate =
      choose(options.secureBootCertificate, kSecureBootCertificateVariable, asked.certificate);
  // Key and certificate are each required by now. Separate messages say which one is missing and
  // name every place it can be given.
  if (key.empty())
    return base::failf("output.secure_boot: no key (give output.secure_boot.key, --secure-boot-key or {})",
                       kSecureBootKeyVariable);
  if (certificate.empty())
    return base::failf(
        "output.secure_boot: no certificate (give output.secure_boot.certificate, --secure-boot-certificate or {})",
        kSecureBootCertificateVariable);
  // The check takes both files together, since a key and a certificate that are fine alone may
  // still not belong to each other.
  OAK_ASSIGN(auto signer, boot::checkSigner(key, certificate));
  return std::optional(std::move(signer));
}

// One `oakrune build`: the report it keeps, where its text goes, and its parts in
// the order they run. Every failure goes through fail(), so JSON mode always gets
// its document and an interrupt names itself.
class BuildRun {
 public:
  // The quiet option sets both level_ and chatty_, but chatty_ ignores verbose: with both flags
  // the logger runs at Debug while say() still prints nothing.
  BuildRun(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath)
      : global_(global),
        options_(options),
        recipePath_(recipePath),
        level_(buildLevel(global, options)),
        chatty_(!options.quiet),
        json_(options.jsonOutput) {}

  // Meant to be called once per object: it moves secureBoot_ away, appends to the report and
  // leaves running_ pointing at a local Builder.
  base::Status run() {
    // Decided before any work so that the warning comes at once, not after a long build has
    // failed. Without a terminal the option is dropped and the build goes on.
    const bool shellOnFailure = options_.shellOnFailure && base::interactiveTerminal();
    if (options_.shellOnFailure && !shellOnFailure)
      writeErr("⚠️  --shell-on-failure is ignored: standard input and output are not a terminal\n");

    // The order is fixed by what each step leaves behind: loadAndCheck() fills checked_, which
    // checkOptions() reads, and prepareHost() fills the privilege name that announce() prints.
    OAK_TRY(loadAndCheck());
    OAK_TRY(checkOptions());
    OAK_ASSIGN(base::RunHost host, prepareHost());
    announce();
    // The Builder gets a bare pointer to the key inside signingKey_, null when no key was asked
    // for, so that member must not be reset while the Builder lives. The host and the Secure Boot
    // signer are moved in and are no longer usable here.
    builder::Builder builder(
        *checked_, global_.workDir, level_,
        {.placeholder = options_.allowPlaceholder ? disk::Placeholder::Allow : disk::Placeholder::Refuse,
         .liveStatus = ::isatty(STDERR_FILENO) == 1,
         .recipePath = recipePath_,
         .signingKey = signingKey_ ? &*signingKey_ : nullptr,
         .host = std::move(host),
         .secureBoot = std::move(secureBoot_)});
    // The stage count comes from the checked recipe because --refresh-from is valid only up to the
    // last stage.
    auto cacheSettings = cacheSettingsOf(options_, checked_->recipe().stages.size());
    // running_ is still null here, so the JSON report of this failure carries no stage times.
    if (!cacheSettings) return fail(cacheSettings.error(), builder::Step::Options);
    builder.setCache(std::move(*cacheSettings));
    // From here on fail() can report stage times through the pointer. It is valid only until run()
    // returns, as the Builder is a local of this function.
    running_ = &builder;
    // Recorded before the build starts, so that the report of a failed build names the directory
    // too. reportBuilt() sets it again on success.
    report_.workDirectory = builder.workDir();
    say("\n🚀 Starting build...\n");

    auto built = builder.build();
    if (!built) {
      // Only a failed stage leaves a tree worth looking at, which is why the step's name is
      // tested. After an interrupt the user wants out, so no shell opens.
      if (shellOnFailure && builder.currentStep().starts_with("stage ") && !base::interrupted())
        openFailureShell(builder, level_);
      // The step name is asked of the Builder, so a failed stage is reported under its own name
      // and not under a general one.
      return fail(base::wrap(built.error(), "build failed"), builder.currentStep());
    }
    // Must come before afterBuild(), which appends the copy and push times to the steps_ filled
    // here.
    reportBuilt(*built);
    OAK_TRY(afterBuild(builder, *built));
    // Written only after the copy, push and clean-up have all succeeded; had one of them failed,
    // fail() would have written the document, so there is one document per run.
    if (json_) {
      finishReport();
      writeOut(renderBuildReport(report_));
    } else {
      say(timeTable(builder, steps_, builder::secondsSince(started_)));
    }
    return {};
  }

 private:
  // Progress text only. Quiet drops it, and JSON mode moves it to standard error so that standard
  // output can be parsed as a whole. Errors and the JSON document do not pass through here.
  void say(const std::string& text) const {
    if (!chatty_) return;
    if (json_)
      writeErr(text);
    else
      writeOut(text);
  }

  // Stage timings are appended, not replaced, so this must run once per report: either from fail()
  // or at the end of a successful run().
  void finishReport() {
    report_.durationSeconds = builder::secondsSince(started_);
    report_.buildTime = base::rfc3339Now();
    // A failure before the Builder exists, such as a recipe that does not load, ends here and
    // leaves the stage list empty.
    if (!running_) return;
    for (const auto& stage : running_->stageTimes())
      report_.stageTimings.push_back({stage.type, stage.seconds, stage.cached, stage.cacheSource, stage.failed, stage.cacheKey});
    report_.resumedAfter = static_cast<int>(resumedAfter(*running_));
  }

  // Returns the error for the caller to pass on, and in JSON mode writes the finished report
  // first. A caller must return right after it, since a second call would print a second document.
  base::Status fail(base::Error error, const std::string& step) {
    // An interrupt makes running programs fail in odd ways, so its message replaces whatever error
    // came up. The step name is kept and still shows where the build was.
    if (base::interrupted()) error = base::Error(base::interruptMessage());
    if (json_) {
      finishReport();
      report_.success = false;
      report_.exitCode = 1;
      report_.error = error.message();
      report_.failedStep = step;
      // Goes around say() because the document is due even under --quiet.
      writeOut(renderBuildReport(report_));
    }
    // The text of the error goes back to the caller in both modes; the JSON document is in
    // addition to it.
    return std::unexpected(error);
  }
  // For the steps with a fixed name. Stages and the push pass their name as text to the overload
  // above.
  base::Status fail(base::Error error, builder::Step step) {
    return fail(std::move(error), std::string(builder::stepName(step)));
  }

  // The recipe, read and checked once; the report names what it holds even when the check refuses it.
  base::Status loadAndCheck() {
    // At most one variant can be named here, because runBuild() sends two or more, and
    // --all-variants, elsewhere. An empty name stands for no choice.
    auto selection =
        selectionOf(options_.choice, options_.choice.variants.empty() ? "" : options_.choice.variants.front());
    if (!selection) return fail(selection.error(), builder::Step::Options);
    auto loaded = recipe::loadRecipe(recipePath_, *selection);
    if (!loaded) return fail(base::wrap(loaded.error(), "failed to load recipe"), builder::Step::Recipe);
    // Copied into the report now, because the recipe is moved into the check below and must not be
    // read from loaded after that.
    report_.recipe = loaded->name;
    report_.variant = loaded->variant;
    report_.baseImage = loaded->baseImage;
    report_.architecture = loaded->architecture;
    report_.stages = static_cast<int>(loaded->stages.size());
    report_.outputFormats = loaded->output.formats;
    // Under --quiet the null sink drops the recipe's warnings; errors still come back through the
    // result.
    auto checked = builder::checkRecipe(std::move(*loaded), chatty_ ? recipe::WarningSink(printWarning) : nullptr);
    if (!checked) return fail(base::wrap(checked.error(), "recipe validation failed"), builder::Step::Recipe);
    // Later steps dereference checked_ without a test, relying on run() having stopped if this
    // line was not reached.
    checked_.emplace(std::move(*checked));
    return {};
  }

  // What the options ask that the recipe or the other options rule out, and the
  // signing key: read before any work, so a wrong one costs no build (only OpenSSL holds it).
  base::Status checkOptions() {
    // The tests run after the build (oakrune test); the check read them.
    if (options_.test && checked_->tests().empty())
      return fail(base::Error("--test: the recipe has no tests"), builder::Step::Options);
    // The document is all of standard output: the tests' report has a command of its own.
    if (options_.test && json_)
      return fail(base::Error("--test prints its own report: use oakrune test --json after the build"),
                  builder::Step::Options);
    // Where the image goes is checked before any work: a wrong reference costs no build.
    const recipe::Recipe& recipe = checked_->recipe();
    // An empty push means no registry is involved; pushTo_ then stays empty, and afterBuild()
    // skips the push.
    if (!recipe.output.push.empty()) {
      auto ref = publish::parseImageRef(recipe.output.push);
      if (!ref) return fail(base::wrap(ref.error(), "output.push"), builder::Step::Options);
      // The push uploads the qcow2 file, so the format has to be among those the build will make.
      // Formats of only "raw", for example, are refused here and not after the build.
      const auto& formats = recipe.output.formats;
      if (std::find(formats.begin(), formats.end(), "qcow2") == formats.end())
        return fail(base::Error("output.push: a containerDisk holds a qcow2 image; add qcow2 to output.formats"),
                    builder::Step::Options);
      // Keeps the parsed reference, so afterBuild() need not parse or check the text again.
      pushTo_ = std::move(*ref);
    }
    auto secureBoot = secureBootSigner(options_, checked_->recipe(), recipePath_);
    if (!secureBoot) return fail(secureBoot.error(), builder::Step::Options);
    secureBoot_ = std::move(*secureBoot);
    // Leaves signingKey_ empty, which run() turns into a null pointer for the Builder. A new check
    // placed below this line would be skipped whenever no key is given.
    if (options_.signKey.empty()) return {};
    auto key = provenance::SigningKey::load(options_.signKey);
    if (!key) return fail(key.error(), builder::Step::Options);
    signingKey_ = std::move(*key);
    return {};
  }

  // The sandbox program and the privilege mode, chosen and checked before anything is
  // pulled; the session holds the user namespace, if any, until the build and its
  // clean-up are done.
  base::Result<base::RunHost> prepareHost() {
    // Fails before a privilege session is started, so there is nothing to undo when the sandbox
    // program is missing.
    if (auto sandbox = base::requireSandbox(); !sandbox)
      return unexpectedOf(fail(base::wrap(sandbox.error(), "build failed"), builder::Step::Sandbox));
    base::RunHost host = base::RunHost::fromEnvironment();
    // In JSON mode standard output holds the document alone: the output the build's
    // programs show goes to standard error, as the console lines do.
    if (json_) host.sandbox.shown = base::Output::ToStderr;
    // The command line's wish and the one the host read from its environment are settled into one
    // mode here; a pair that cannot be met is an error of the privilege step.
    auto mode = base::choosePrivilege(global_.privilege, host.privilegeRequest);
    if (!mode) return unexpectedOf(fail(mode.error(), builder::Step::Privilege));
    auto privilege = base::PrivilegeSession::start(*mode);
    if (!privilege) return unexpectedOf(fail(base::wrap(privilege.error(), "build failed"), builder::Step::Privilege));
    // The session is moved into the member before the host is tied to it below, so that the host
    // deals with the object that lives as long as the run and not with a local.
    privilege_.emplace(std::move(*privilege));
    // Named once privileged steps can run in it: a build that failed before has none to tell of.
    report_.privilege = std::string(base::privilegeName(*mode));
    host.withPrivilege(*privilege_);
    return host;
  }
  // Turns the Status from fail() into the error of a differently typed Result. It may be given
  // only a failed Status, which fail() always returns.
  static std::unexpected<base::Error> unexpectedOf(base::Status failed) { return std::unexpected(failed.error()); }

  // Reads checked_ and report_.privilege, so it can run only after loadAndCheck() and
  // prepareHost().
  void announce() const {
    const recipe::Recipe& recipe = checked_->recipe();
    say(fmt::format("✅ Recipe loaded: {}\n", recipe.name));
    if (!recipe.variant.empty()) say(fmt::format("🧩 Variant: {}\n", recipe.variant));
    say(fmt::format("📦 Base image: {}\n", recipe.baseImage));
    // Named when the recipe names it: a recipe without the key reads as it always did.
    if (!recipe.architecture.empty()) say(fmt::format("🧩 Architecture: {}\n", recipe.architecture));
    say(fmt::format("🔧 Stages: {}\n", recipe.stages.size()));
    say(fmt::format("📤 Output formats: {}\n", base::formatList(recipe.output.formats)));
    say(fmt::format("🔑 Privilege: {}\n", report_.privilege));
  }

  // Copies the build's result into the report and keeps the step times. It reads running_, which
  // run() sets before building.
  void reportBuilt(const builder::BuildResult& result) {
    report_.imagePath = result.imagePath;
    // Digests are kept by path. A file without one gets an empty string and still appears in the
    // list.
    auto digest = [&](const std::string& path) {
      const auto found = result.sha256.find(path);
      return found == result.sha256.end() ? std::string() : found->second;
    };
    for (const auto& image : result.images)
      report_.images.push_back({image.format, image.path, image.bytes, digest(image.path)});
    for (const auto& p : result.partitions)
      report_.partitions.push_back({.number = p.number, .type = p.type, .fs = p.fs, .uuid = p.uuid,
                                    .partUuid = p.partUuid, .label = p.label, .mountpoint = p.mountpoint,
                                    .bytes = p.bytes});
    // The SBOM, and the provenance files after it, join the images list with their own format
    // names, so a reader of the report must pick by format and not take each entry for a disk
    // image.
    if (result.sbom)
      report_.images.push_back({result.sbom->format, result.sbom->path, result.sbom->bytes, digest(result.sbom->path)});
    for (const auto& file : result.provenance) report_.images.push_back({file.format, file.path, file.bytes, digest(file.path)});
    report_.signingKey = result.signingKey;
    for (const auto& file : result.bootFiles) report_.bootFiles.emplace_back(file.path, file.sha256);
    report_.rootHash = result.rootHash;
    report_.secureBootCertificate = result.secureBootCertificate;
    report_.imageReused = result.imageReused;
    report_.workDirectory = metadataEntry(result, "work_dir");
    // A copy, so that the copy and push steps can be added without touching the Builder's own
    // list.
    steps_ = running_->stepTimes();
  }

  // The copy to --output, the tests and the clean-up, in that order: the tests
  // before the clean-up, which takes the image with the work directory.
  base::Status afterBuild(builder::Builder& builder, const builder::BuildResult& result) {
    // These lines repeat what the report holds, so JSON mode leaves them out altogether instead of
    // sending them to standard error.
    if (!json_) {
      say("\n✅ Build completed successfully!\n");
      say(fmt::format("📁 Image created: {}\n", result.imagePath));
      say(fmt::format("📊 Work directory: {}\n", metadataEntry(result, "work_dir")));
      if (const size_t after = resumedAfter(builder); after > 0) say(fmt::format("♻️  Resumed after stage {}\n", after));
    }
    // The copy comes first, while the image still exists in the work directory; --clean may remove
    // it at the end.
    if (!options_.output.empty()) {
      const auto copyStart = builder::Clock::now();
      // A path ending in the extension of a requested format gets that format's file.
      auto copied = copyFile(disk::imageForOutput(result.imagePath, result.images, options_.output), options_.output);
      steps_.push_back({"copy", builder::secondsSince(copyStart)});
      if (!copied) return fail(base::wrap(copied.error(), "failed to copy to output"), builder::Step::Copy);
      // Set only after the copy succeeded, so the report of a failed copy names no output file.
      report_.outputFile = options_.output;
      if (!json_) say(fmt::format("📋 Copied to: {}\n", options_.output));
    }
    // Stops an interrupted run before anything is sent to a registry or booted. It is tested even
    // when no copy was asked for, and the step is then still named as the copy.
    if (base::interrupted()) return fail(base::Error(base::interruptMessage()), builder::Step::Copy);
    if (pushTo_) {
      const auto pushStart = builder::Clock::now();
      // Looks at the files the build really made. checkOptions() only saw that qcow2 was
      // requested, so the end iterator is still handled before the path is read.
      const auto qcow2 = std::find_if(result.images.begin(), result.images.end(),
                                      [](const auto& image) { return image.format == "qcow2"; });
      if (qcow2 == result.images.end()) return fail(base::Error("output.push: the build made no qcow2 image"), "push");
      // An epoch that cannot be had does not stop the push: it is passed on as no value.
      const auto epoch = builder.host().epoch();
      auto pushed = publish::push(qcow2->path, *pushTo_, registryAuthFile(), epoch ? *epoch : std::nullopt,
                                  base::Logger(base::Level::Warning));
      steps_.push_back({"push", builder::secondsSince(pushStart)});
      if (!pushed) return fail(pushed.error(), "push");
      // The reference as the recipe wrote it, followed by "@" and the disk value the push
      // returned, ties the name to what was uploaded in this run.
      report_.pushed = pushTo_->text() + "@" + pushed->disk;
      if (!json_) say(fmt::format("📤 Pushed: {}\n", *report_.pushed));
    }
    // Never reached in JSON mode, as checkOptions() refuses the pair. The copy and the push are
    // done by now, and a failing test returns before the clean-up, so the work directory stays for
    // a look.
    if (options_.test) {
      say("\n🧪 Testing the image\n");
      OAK_TRY(testImage(result.imagePath, recipePath_));
    }
    // A clean-up that fails is only a warning, because the image was made. A false result is no
    // error either: it means the directory was not one that cleanup removes.
    if (options_.clean) {
      auto cleaned = builder.cleanup();
      if (!cleaned)
        say(fmt::format("⚠️  Warning: cleanup failed: {}\n", cleaned.error().message()));
      else if (*cleaned)
        say("🧹 Cleanup completed\n");
      else
        say("Work directory kept: cleanup removes only directories below /tmp/\n");
    }
    return {};
  }

  // References to the caller's objects. That holds because runBuild() makes the BuildRun, runs it
  // and drops it within one expression.
  const GlobalOptions& global_;
  const BuildOptions& options_;
  const std::string& recipePath_;
  // Starts with the object, so the total covers loading and checking the recipe as well as the
  // build itself.
  const builder::Clock::time_point started_ = builder::Clock::now();
  const base::Level level_;
  const bool chatty_;
  const bool json_;
  BuildReport report_{};
  std::optional<recipe::CheckedRecipe> checked_{};
  std::optional<provenance::SigningKey> signingKey_{};
  std::optional<boot::SecureBootSigner> secureBoot_{};
  std::optional<publish::ImageRef> pushTo_{};
  // Declared before the Builder it outlives (run() makes the Builder on its stack).
  std::optional<base::PrivilegeSession> privilege_{};
  // Null until the Builder exists; finishReport() uses that to tell early failures from later
  // ones.
  const builder::Builder* running_ = nullptr;
  std::vector<builder::StepTime> steps_{};
};

}  // namespace

// One variant, or none, takes the single run. Two names, such as --variant cloud --variant edge,
// or --all-variants go to the path that builds several.
base::Status runBuild(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath) {
  if (options.allVariants || options.choice.variants.size() > 1) return runVariantBuilds(global, options, recipePath);
  return BuildRun(global, options, recipePath).run();
}

// The returned definition holds pointers into options and references to both arguments, so they
// must outlive it. Values are filled in by parsing, before .run reads them; the fixed count of one
// argument is what makes args.front() valid there.
CommandDef buildCmd(const GlobalOptions& global, BuildOptions& options) {
  return CommandDef{
      .name = "build",
      .use = "build [RECIPE_PATH]",
      .shortHelp = "Build OS image from recipe",
      .longHelp = "Build an OS image from a oakrune recipe file.\n\n"
                  "Examples:\n"
                  "  oakrune build recipes/minimal.yml\n"
                  "  oakrune build --output my-image.img recipes/server.yml\n"
                  "  oakrune build --work-dir /tmp/custom-build recipes/cloud.yml\n"
                  "  oakrune build --sign-key signing.pem recipes/minimal.yml\n"
                  "  oakrune build --json --quiet recipes/server.yml  # CI/CD mode\n"
                  "  oakrune build --variant cloud --set TIMEZONE=UTC recipes/fleet.yml\n"
                  "  oakrune build --all-variants --jobs 2 --json recipes/fleet.yml",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"output", "o", "Output path for the image", nullptr, &options.output, "PATH"},
                  {"clean", "c", "Clean up work directory after build", &options.clean, nullptr, ""},
                  {"json", "j", "Output results in JSON format (CI/CD friendly)", &options.jsonOutput, nullptr, ""},
                  {"quiet", "q", "Suppress non-essential output (CI/CD friendly)", &options.quiet, nullptr, ""},
                  {"no-cache", "", "Run every stage and store nothing in the stage cache", &options.noCache, nullptr, ""},
                  {"refresh-from", "", "Run stage N and all after it again (1 is the first stage)", nullptr,
                   &options.refreshFrom, "N"},
                  {"cache-dir", "", "Stage cache directory (default $XDG_CACHE_HOME/oakrune)", nullptr,
                   &options.cacheDir, "DIR"},
                  {"cache-from", "", "Registry repository to read stage cache entries from (repeatable)", nullptr,
                   nullptr, "REF", &options.cacheFrom},
                  {"cache-to", "", "Registry repository to push stage cache entries to (repeatable)", nullptr, nullptr,
                   "REF", &options.cacheTo},
                  {"test", "", "Boot the image and run the recipe's tests in it (as oakrune test does)", &options.test,
                   nullptr, ""},
                  {"shell-on-failure", "",
                   "When a stage fails on a terminal, open a shell in its tree before the build ends",
                   &options.shellOnFailure, nullptr, ""},
                  {"allow-placeholder", "",
                   "Write a text placeholder instead of failing when no bootable disk image can be made",
                   &options.allowPlaceholder, nullptr, ""},
                  {"set", "", "Give the recipe variable NAME the value VALUE (repeatable)", nullptr, nullptr,
                   "NAME=VALUE", &options.choice.sets},
                  {"variant", "", "Build the recipe's variant NAME (repeatable: several in one run)", nullptr, nullptr,
                   "NAME", &options.choice.variants},
                  {"all-variants", "", "Build every variant of the recipe, one JSON entry and one work directory each",
                   &options.allVariants, nullptr, ""},
                  {"jobs", "", "Variants built side by side (default: by cores and memory)", nullptr, &options.jobs, "N"},
                  {"sign-key", "",
                   "PEM private key (Ed25519 or ECDSA P-256) that signs the provenance and the image digests",
                   nullptr, &options.signKey, "FILE"},
                  {"secure-boot-key", "",
                   "PEM RSA private key that signs systemd-boot and the kernel images for Secure Boot (boot: uki)",
                   nullptr, &options.secureBootKey, "FILE"},
                  {"secure-boot-certificate", "", "PEM certificate of the Secure Boot key", nullptr,
                   &options.secureBootCertificate, "FILE"}},
      .run = [&global, &options](const std::vector<std::string>& args) { return runBuild(global, options, args.front()); },
      // A build that fails has been called rightly: its error is the whole story.
      .usageOnFailure = false};
}

}  // namespace oak::cli
