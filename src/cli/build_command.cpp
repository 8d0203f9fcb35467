#include <unistd.h>

#include <algorithm>

#include "base/logger.h"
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

base::Level buildLevel(const GlobalOptions& global, const BuildOptions& options) {
  if (global.verbose) return base::Level::Debug;
  if (options.quiet) return base::Level::Error;
  return base::Level::Info;
}

std::string metadataEntry(const builder::BuildResult& result, const std::string& key) {
  auto it = result.metadata.find(key);
  return it == result.metadata.end() ? std::string() : it->second;
}

// The time table after a build: the image steps, each stage under "stages", the total.
std::string timeTable(const builder::Builder& b, const std::vector<builder::StepTime>& steps, double total) {
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& step : steps) {
    rows.emplace_back(step.name, step.seconds);
    if (step.name != "stages") continue;
    size_t n = 0;
    for (const auto& stage : b.stageTimes()) rows.emplace_back(fmt::format("  {} {}", ++n, stage.type), stage.seconds);
  }
  rows.emplace_back("total", total);
  size_t width = 0;
  for (const auto& [label, seconds] : rows) width = std::max(width, label.size());
  std::string text = "\n⏱️  Time per step:\n";
  for (const auto& [label, seconds] : rows) text += fmt::format("  {:<{}}  {:7.1f} s\n", label, width, seconds);
  return text;
}

size_t resumedAfter(const builder::Builder& b) {
  // Restored stages followed by one that ran: an earlier build stopped (or was changed) there.
  const auto& stages = b.stageTimes();
  size_t restored = 0;
  while (restored < stages.size() && stages[restored].cached) ++restored;
  return restored > 0 && restored < stages.size() ? restored : 0;
}

// The tree as the failed stage left it, in that stage's sandbox. The cache stored
// nothing of it and records no state for it, so nothing done here is kept.
void openFailureShell(const builder::Builder& b, base::Level level) {
  writeErr(fmt::format("\n🐚 A shell in the tree of {} ({}); exit it to end the build\n", b.currentStep(),
                       b.layout().rootfs()));
  base::Logger logger(level);
  system::TreeWriter tree(b.layout().rootfs(), b.layout().root(), logger, b.sandbox());
  if (auto status = system::runTreeShell(tree, {}); !status)
    writeErr(fmt::format("⚠️  The shell did not run: {}\n", status.error().message()));
  else
    writeErr(fmt::format("🐚 The shell exited with status {}; the build failed\n", *status));
}

}  // namespace

base::Status runBuild(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath) {
  const auto started = builder::Clock::now();
  const base::Level level = buildLevel(global, options);
  const bool chatty = !options.quiet;
  const bool json = options.jsonOutput;
  // In JSON mode standard output holds the document alone: host programs' output
  // and the console lines go to standard error.
  if (json) base::setPassThroughToStderr(true);
  auto say = [&](const std::string& text) {
    if (!chatty) return;
    if (json)
      writeErr(text);
    else
      writeOut(text);
  };

  const bool shellOnFailure = options.shellOnFailure && base::interactiveTerminal();
  if (options.shellOnFailure && !shellOnFailure)
    writeErr("⚠️  --shell-on-failure is ignored: standard input and output are not a terminal\n");

  BuildReport report;
  const builder::Builder* running = nullptr;
  std::vector<builder::StepTime> steps;
  auto finishReport = [&] {
    report.durationSeconds = builder::secondsSince(started);
    report.buildTime = base::rfc3339Now();
    if (running)
      for (const auto& stage : running->stageTimes())
        report.stageTimings.push_back({stage.type, stage.seconds, stage.cached, stage.cacheSource, stage.failed});
    if (running) report.resumedAfter = static_cast<int>(resumedAfter(*running));
  };
  // Every failure ends here: an interrupt names itself, and JSON mode still gets its document.
  auto fail = [&](base::Error error, const std::string& step) -> base::Status {
    if (base::interrupted()) error = base::Error(base::interruptMessage());
    if (json) {
      finishReport();
      report.success = false;
      report.exitCode = 1;
      report.error = error.message();
      report.failedStep = step;
      writeOut(renderBuildReport(report));
    }
    return std::unexpected(error);
  };

  auto loaded = recipe::loadRecipe(recipePath);
  if (!loaded) return fail(base::wrap(loaded.error(), "failed to load recipe"), std::string(builder::stepName(builder::Step::Recipe)));
  report.recipe = loaded->name;
  report.baseImage = loaded->baseImage;
  report.architecture = loaded->architecture;
  report.stages = static_cast<int>(loaded->stages.size());
  report.outputFormats = loaded->output.formats;
  auto checked = builder::checkRecipe(std::move(*loaded), chatty ? recipe::WarningSink(printWarning) : nullptr);
  if (!checked) return fail(base::wrap(checked.error(), "recipe validation failed"), std::string(builder::stepName(builder::Step::Recipe)));
  const recipe::Recipe& recipe = checked->recipe();
  // The tests run after the build (oakrune test); the check read them.
  if (options.test && checked->tests().empty())
    return fail(base::Error("--test: the recipe has no tests"), std::string(builder::stepName(builder::Step::Options)));
  // The document is all of standard output: the tests' report has a command of its own.
  if (options.test && json)
    return fail(base::Error("--test prints its own report: use oakrune test --json after the build"),
                std::string(builder::stepName(builder::Step::Options)));
  // Where the image goes is checked before any work: a wrong reference costs no build.
  std::optional<publish::ImageRef> pushTo;
  if (!recipe.output.push.empty()) {
    auto ref = publish::parseImageRef(recipe.output.push);
    if (!ref) return fail(base::wrap(ref.error(), "output.push"), std::string(builder::stepName(builder::Step::Options)));
    const auto& formats = recipe.output.formats;
    if (std::find(formats.begin(), formats.end(), "qcow2") == formats.end())
      return fail(base::Error("output.push: a containerDisk holds a qcow2 image; add qcow2 to output.formats"),
                  std::string(builder::stepName(builder::Step::Options)));
    pushTo = std::move(*ref);
  }
  // The key is read before any work, so a wrong one costs no build; only OpenSSL holds it.
  std::optional<provenance::SigningKey> signingKey;
  if (!options.signKey.empty()) {
    auto key = provenance::SigningKey::load(options.signKey);
    if (!key) return fail(key.error(), std::string(builder::stepName(builder::Step::Options)));
    signingKey = std::move(*key);
  }
  if (auto sandbox = base::requireSandbox(); !sandbox) return fail(base::wrap(sandbox.error(), "build failed"), std::string(builder::stepName(builder::Step::Sandbox)));
  // Chosen and checked before anything is pulled; the session holds the user
  // namespace, if any, until the build and its clean-up are done.
  base::RunHost host = base::RunHost::fromEnvironment();
  auto mode = base::choosePrivilege(global.privilege, host.privilegeRequest);
  if (!mode) return fail(mode.error(), std::string(builder::stepName(builder::Step::Privilege)));
  auto privilege = base::PrivilegeSession::start(*mode);
  if (!privilege) return fail(base::wrap(privilege.error(), "build failed"), std::string(builder::stepName(builder::Step::Privilege)));
  // Named once privileged steps can run in it: a build that failed before has none to tell of.
  report.privilege = std::string(base::privilegeName(*mode));
  host.withPrivilege(*mode);

  say(fmt::format("✅ Recipe loaded: {}\n", recipe.name));
  say(fmt::format("📦 Base image: {}\n", recipe.baseImage));
  // Named when the recipe names it: a recipe without the key reads as it always did.
  if (!recipe.architecture.empty()) say(fmt::format("🧩 Architecture: {}\n", recipe.architecture));
  say(fmt::format("🔧 Stages: {}\n", recipe.stages.size()));
  say(fmt::format("📤 Output formats: {}\n", base::formatList(recipe.output.formats)));
  say(fmt::format("🔑 Privilege: {}\n", report.privilege));

  builder::Builder builder(
      *checked, global.workDir, level,
      {.placeholder = options.allowPlaceholder ? disk::Placeholder::Allow : disk::Placeholder::Refuse,
       .liveStatus = ::isatty(STDERR_FILENO) == 1,
       .recipePath = recipePath,
       .signingKey = signingKey ? &*signingKey : nullptr,
       .host = std::move(host)});
  auto cacheSettings = cacheSettingsOf(options, recipe.stages.size());
  if (!cacheSettings) return fail(cacheSettings.error(), std::string(builder::stepName(builder::Step::Options)));
  builder.setCache(std::move(*cacheSettings));
  running = &builder;
  report.workDirectory = builder.workDir();
  say("\n🚀 Starting build...\n");

  auto built = builder.build();
  if (!built) {
    if (shellOnFailure && builder.currentStep().starts_with("stage ") && !base::interrupted())
      openFailureShell(builder, level);
    return fail(base::wrap(built.error(), "build failed"), builder.currentStep());
  }
  const builder::BuildResult& result = *built;
  report.imagePath = result.imagePath;
  auto digest = [&](const std::string& path) {
    const auto found = result.sha256.find(path);
    return found == result.sha256.end() ? std::string() : found->second;
  };
  for (const auto& image : result.images)
    report.images.push_back({image.format, image.path, image.bytes, digest(image.path)});
  if (result.sbom) report.images.push_back({result.sbom->format, result.sbom->path, result.sbom->bytes, digest(result.sbom->path)});
  for (const auto& file : result.provenance) report.images.push_back({file.format, file.path, file.bytes, digest(file.path)});
  report.signingKey = result.signingKey;
  report.imageReused = result.imageReused;
  report.workDirectory = metadataEntry(result, "work_dir");
  steps = builder.stepTimes();

  if (!json) {
    say("\n✅ Build completed successfully!\n");
    say(fmt::format("📁 Image created: {}\n", result.imagePath));
    say(fmt::format("📊 Work directory: {}\n", metadataEntry(result, "work_dir")));
    if (const size_t after = resumedAfter(builder); after > 0) say(fmt::format("♻️  Resumed after stage {}\n", after));
  }
  if (!options.output.empty()) {
    const auto copyStart = builder::Clock::now();
    // A path ending in the extension of a requested format gets that format's file.
    auto copied = copyFile(disk::imageForOutput(result.imagePath, result.images, options.output), options.output);
    steps.push_back({"copy", builder::secondsSince(copyStart)});
    if (!copied) return fail(base::wrap(copied.error(), "failed to copy to output"), std::string(builder::stepName(builder::Step::Copy)));
    report.outputFile = options.output;
    if (!json) say(fmt::format("📋 Copied to: {}\n", options.output));
  }
  if (base::interrupted()) return fail(base::Error(base::interruptMessage()), std::string(builder::stepName(builder::Step::Copy)));
  if (pushTo) {
    const auto pushStart = builder::Clock::now();
    const auto qcow2 = std::find_if(result.images.begin(), result.images.end(),
                                    [](const auto& image) { return image.format == "qcow2"; });
    if (qcow2 == result.images.end()) return fail(base::Error("output.push: the build made no qcow2 image"), "push");
    auto epoch = base::RunHost::fromEnvironment().epoch();
    auto pushed = publish::push(qcow2->path, *pushTo, registryAuthFile(), epoch ? *epoch : std::nullopt,
                                base::Logger(base::Level::Warning));
    steps.push_back({"push", builder::secondsSince(pushStart)});
    if (!pushed) return fail(pushed.error(), "push");
    report.pushed = pushTo->text() + "@" + pushed->disk;
    if (!json) say(fmt::format("📤 Pushed: {}\n", *report.pushed));
  }
  // Before the clean-up, which takes the image with the work directory.
  if (options.test) {
    say("\n🧪 Testing the image\n");
    OAK_TRY(testImage(result.imagePath, recipePath));
  }

  if (options.clean) {
    auto cleaned = builder.cleanup();
    if (!cleaned)
      say(fmt::format("⚠️  Warning: cleanup failed: {}\n", cleaned.error().message()));
    else if (*cleaned)
      say("🧹 Cleanup completed\n");
    else
      say("Work directory kept: cleanup removes only directories below /tmp/\n");
  }

  if (json) {
    finishReport();
    writeOut(renderBuildReport(report));
  } else {
    say(timeTable(builder, steps, builder::secondsSince(started)));
  }
  return {};
}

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
                  "  oakrune build --json --quiet recipes/server.yml  # CI/CD mode",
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
                  {"sign-key", "",
                   "PEM private key (Ed25519 or ECDSA P-256) that signs the provenance and the image digests",
                   nullptr, &options.signKey, "FILE"}},
      .run = [&global, &options](const std::vector<std::string>& args) { return runBuild(global, options, args.front()); },
      // A build that fails has been called rightly: its error is the whole story.
      .usageOnFailure = false};
}

}  // namespace oak::cli
