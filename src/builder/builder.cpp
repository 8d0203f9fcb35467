/*
 * Runs one image build from a checked recipe to a result that lists the image, its SBOM, its
 * provenance and their digests. build() leads the way: work directory, seed, base image or cached
 * stages, the recipe's stages, the disk image with its description, then provenance. The steps
 * pass their findings on through members, so their order is fixed: setupWorkDir sets work_,
 * checkOnce the seed, and extractBaseContainer the base digest, the first stage and tree_, which
 * the image step reads. A failed step ends the build with its error wrapped in context. cleanup()
 * stands apart and removes a work directory under /tmp.
 */
#include "builder/builder.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "builder/image_receipt.h"
#include "builder/image_step.h"
#include "builder/stage_table.h"
#include "builder/steps.h"
#include "container/binfmt.h"
#include "disk/image.h"
#include "recipe/architecture.h"
#include "provenance/build_provenance.h"
#include "sbom/image_sbom.h"

namespace oak::builder {

using base::Status;

namespace {
// Compared in whole units of 2^30 bytes, rounded down, so 4.9 of them count as 4 and fail.
constexpr std::uint64_t kRequiredGB = 5;
constexpr std::uint64_t kGB = 1ULL << 30;

// A run without a seed has no epoch, and the SBOM and provenance facts then carry none instead of
// a zero.
std::optional<std::int64_t> epochOf(const std::optional<repro::Seed>& seed) {
  if (!seed) return std::nullopt;
  return seed->epoch;
}
}  // namespace

// Later initialisers read settings_, recipe_ and layout_. Members are initialised in the order of
// their declaration, not of this list, so those three must stay declared ahead of container_ and
// the others that use them.
Builder::Builder(const recipe::CheckedRecipe& recipe, const std::string& workDir, base::Level logLevel, BuildSettings settings)
    : settings_(settings),
      checked_(recipe),
      recipe_(recipe.recipe()),
      layout_(workDir.empty() ? kDefaultWorkDir : workDir),
      logger_(logLevel),
      container_(settings_.host.seam, layout_.root(), logLevel, settings_.host.privilege),
      status_(settings.liveStatus) {
  // A recipe that names no architecture pulls as it always did: the host's.
  if (!recipe_.architecture.empty())
    container_.setArchitecture(std::string(recipe::factsOf(recipe::architectureOf(recipe_)).name));
}

// currentStep_ is set before each phase and cleared only on success, so after a failure it still
// names the phase that failed.
base::Result<BuildResult> Builder::build() {
  logger_.info("Starting oakrune build");
  logger_.info("Recipe: {}", recipe_.name);
  logger_.info("Base image: {}", recipe_.baseImage);

  currentStep_ = stepName(Step::WorkDirectory);
  OAK_TRY_WRAP(setupWorkDir(), "failed to setup work directory");
  currentStep_ = stepName(Step::Recipe);
  OAK_TRY(checkOnce());

  currentStep_ = stepName(Step::Extract);
  status_.show("extract");
  OAK_TRY_WRAP(timed("extract", [&] { return extractBaseContainer(); }), "failed to extract base container");

  // One time covers the stages and the finishing of the tree. finishTree runs only when
  // executeStages succeeded, and a failure of either goes through reportStageFailure.
  auto staged = timed("stages", [&]() -> Status {
    OAK_TRY(executeStages());
    return finishTree();
  });
  if (!staged) return std::unexpected(reportStageFailure(staged.error()));

  currentStep_ = stepName(Step::DiskImage);
  status_.show("disk image");
  // Filled by imageStep as it goes and owned here, so the plan, the step and the description are
  // still at hand for undoing the outputs and for resultOf.
  DescribedImage made;
  auto image = timed("disk image", [&] { return imageStep(made); });
  if (!image) return base::failWrap(image.error(), "failed to create final image");
  // A placeholder has no description by design and passes; a real image without one fails the
  // build.
  if (!image->placeholderReason && !made.description) {
    // An image without its SBOM is not what a build makes: they go together.
    forgetImageReceipt(image->rawPath);
    (void)made.step->removeOutputs(ImageStep::Leave::None);
    return base::failWrap(made.description.error(), "failed to describe the image");
  }
  // An interrupt during the image step may end in the placeholder; it must not read as success.
  if (base::interrupted()) return base::fail(base::interruptMessage());
  OAK_ASSIGN(const auto provenance, writeProvenanceOf(made.description));
  // Reached only when image, description and provenance are done; a failed build returns before
  // the cache is settled.
  cache_.settle(logger_);
  currentStep_.clear();

  logger_.info("Build completed successfully");
  logger_.info("Output image: {}", image->rawPath);
  return resultOf(*image, made, provenance);
}

Status Builder::checkOnce() {
  // A malformed epoch fails before any work, not after the image is made.
  OAK_ASSIGN(facts_.seed, repro::seedOfRun(recipe_, settings_.host));
  return {};
}

// Logs the context and hints, then hands back the error wrapped once more; failWrap makes an
// unexpected value, so .error() takes the plain Error out of it.
base::Error Builder::reportStageFailure(const base::Error& error) const {
  logger_.error("Build failed during stage execution:");
  logger_.error("  Recipe: {}", recipe_.name);
  logger_.error("  Base image: {}", recipe_.baseImage);
  logger_.error("  Work directory: {}", layout_.root());
  logger_.error("  Error: {}", error.message());
  logger_.error("Debugging tips:");
  logger_.error("  1. Check work directory: {}", layout_.root());
  logger_.error("  2. Review stage logs in: {}/", layout_.stages());
  // File operations go through subordinate ids in one privilege mode and through sudo otherwise,
  // so the third hint has to match the mode of this run.
  if (settings_.host.privilege == base::PrivilegeMode::UserNamespace)
    logger_.error("  3. Verify the user namespace for file operations (subordinate ids in /etc/subuid and "
                  "/etc/subgid)");
  else
    logger_.error("  3. Verify sudo access for file operations");
  logger_.error("  4. Check available disk space");
  return base::failWrap(error, "stage execution failed").error();
}

// Plans the image, runs the step that makes or reuses it, then describes what the image holds. The
// return value tells only whether the image was made: a failed description is left in
// out.description, where build() looks for it.
base::Result<disk::FinalImage> Builder::imageStep(DescribedImage& out) {
  OAK_ASSIGN(const disk::ImagePlan plan, disk::planImage(checked_, facts_, settings_.host.caps, settings_.secureBoot));
  // The step is given the plan stored in `out`, not the local one: build() still uses the step
  // after this function has returned, when the local plan is gone.
  out.plan = plan;
  ImageStep& step = out.step.emplace(ImageStepContext{.recipe = checked_, .plan = *out.plan, .layout = layout_,
                                                      .logger = logger_, .cache = cache_, .work = *work_,
                                                      .host = settings_.host, .placeholder = settings_.placeholder});
  // The raw image is the largest file by far: its digest runs while qemu-img converts it.
  // Its seconds are the disk step's longest part: written before the future is ready,
  // read after; declared first, so it outlives the future on every way out.
  double digestSeconds = -1;
  // A future from std::async waits in its destructor. An early return therefore blocks until the
  // digest is done, and the thread never writes to a digestSeconds that no longer exists.
  std::future<base::Result<std::string>> rawDigest;
  std::map<std::string, std::string> stampsAtStart;
  auto made = step.run([&](const std::string& raw) {
    // Stamped before the digest starts, so the stamp belongs to the file as it was when reading
    // began; step.digested gets it together with the digest.
    stampsAtStart[raw] = fileStampText(raw);
    // `raw` is captured by value because the thread can outlast the callback and the string it was
    // called with. std::launch::async makes it start now; a deferred call would run only when the
    // result is asked for.
    rawDigest = std::async(std::launch::async, [raw, &digestSeconds] {
      const auto start = Clock::now();
      auto digest = sbom::fileSha256(raw);
      digestSeconds = secondsSince(start);
      return digest;
    });
  });
  // A recipe's layout is listed as the image holds it, made now or reused.
  if (made && !made->placeholderReason && !plan.partitions.empty()) {
    // The partition list is extra information: failing to read it costs a warning, while
    // unreadable boot files below fail the step.
    auto parts = disk::describePartitions(made->rawPath, plan.partitions);
    if (parts) made->partitions = std::move(*parts);
    else logger_.warn("Could not list the image's partitions: {}", parts.error().message());
  }
  // A placeholder text stands for no image: there is nothing to describe.
  if (made && !made->placeholderReason && tree_) {
    // Read from the image itself, so a reused image tells the same as a new one.
    if (plan.boot.loader == boot::Loader::Uki) {
      auto binaries = disk::espBinaries(made->rawPath, plan.layout, layout_, sbom::fileSha256, sbom::fileSha1);
      if (!binaries) return base::failWrap(binaries.error(), "failed to read the boot files of the image");
      out.bootFiles = std::move(*binaries);
    }
    sbom::BuildFacts facts{.recipeName = recipe_.name, .imageVersion = recipe_.imageVersion,
                                 .baseImage = recipe_.baseImage,
                                 .baseDigest = baseDigest_, .sourceDateEpoch = epochOf(facts_.seed),
                                 .buildTime = static_cast<std::int64_t>(std::time(nullptr)),
                                 .sbomPath = layout_.sbom(recipe_.name)};
    // Not every boot file needs a root hash, so the first one that is not empty is taken: from "",
    // "ab12…", "" the second wins.
    for (const auto& file : out.bootFiles) {
      facts.bootFiles.push_back({file.path, file.sha256, file.sha1});
      if (facts.rootHash.empty()) facts.rootHash = file.rootHash;
    }
    out.description = sbom::describeImage(*made, *tree_, facts, std::move(rawDigest), logger_, step.knownDigests());
    // Still -1 when no digest ran in this build, and then there is no time to report.
    if (digestSeconds >= 0) logger_.info("SBOM: the raw image's SHA-256 took {:.2f} s", digestSeconds);
    // Recorded only with a finished description, since the digests come from it.
    if (out.description) step.digested(made->rawPath, out.description->sha256, stampsAtStart);
  }
  return made;
}

// Has three outcomes: an empty optional when there is nothing to attest (no description, no tree
// or no recipe path), the written files, or an error, which fails the build.
base::Result<std::optional<provenance::Written>> Builder::writeProvenanceOf(
    const base::Result<sbom::Description>& described) {
  if (!described || !tree_ || settings_.recipePath.empty()) return std::optional<provenance::Written>();
  const provenance::BuildFacts facts{.recipeName = recipe_.name, .recipePath = settings_.recipePath,
                                     .baseImage = recipe_.baseImage, .baseDigest = baseDigest_,
                                     .sourceDateEpoch = epochOf(facts_.seed),
                                     .privilege = std::string(base::privilegeName(settings_.host.privilege)),
                                     .outputDir = layout_.output()};
  auto written = provenance::writeProvenance(facts, *tree_, described->sha256, settings_.signingKey, logger_);
  if (!written) return base::failWrap(written.error(), "failed to write the provenance");
  return std::optional(std::move(*written));
}

BuildResult Builder::resultOf(const disk::FinalImage& image, const DescribedImage& made,
                              const std::optional<provenance::Written>& provenance) const {
  BuildResult result;
  result.imagePath = image.rawPath;
  result.images = image.images;
  result.partitions = image.partitions;
  if (made.description) {
    result.sbom = made.description->sbom;
    result.sha256 = made.description->sha256;
  }
  // The provenance files' digests join those of the image in result.sha256. The key's fingerprint
  // is given only when provenance was written, as nothing else here uses that key.
  if (provenance) {
    result.provenance = provenance->files;
    result.sha256.insert(provenance->sha256.begin(), provenance->sha256.end());
    if (settings_.signingKey) result.signingKey = settings_.signingKey->fingerprint();
  }
  // made.step is empty until imageStep has planned the image, hence the test before reused().
  result.imageReused = made.step && made.step->reused();
  result.bootFiles = made.bootFiles;
  // The same rule as for the SBOM's facts in imageStep, so both name the same root hash.
  for (const auto& file : made.bootFiles)
    if (result.rootHash.empty()) result.rootHash = file.rootHash;
  // A configured key is not enough: the certificate is named only when the plan also has a signer
  // for the boot files.
  if (settings_.secureBoot && made.plan && made.plan->boot.signer) result.secureBootCertificate = settings_.secureBoot->fingerprint;
  result.metadata = {{"recipe_name", recipe_.name}, {"base_image", recipe_.baseImage}, {"work_dir", layout_.root()}};
  return result;
}

// Space is checked before the directory is acquired, so a disk that is too full fails without
// leaving a new directory behind.
Status Builder::setupWorkDir() {
  OAK_TRY_WRAP(checkDiskSpace(), "insufficient disk space");
  // A work directory already held is kept, so calling this again does not acquire it a second
  // time.
  if (!work_) {
    OAK_ASSIGN(work_, WorkDirectory::acquire(settings_.host.seam, layout_.root(), logger_));
  }
  for (const std::string& dir : {layout_.stages(), layout_.output()}) {
    if (auto st = base::makeDirs(dir); !st)
      return base::failWrap(st.error(), fmt::format("failed to create directory {}", dir));
  }
  logger_.info("Work directory created: {}", layout_.root());
  return {};
}

Status Builder::checkDiskSpace() {
  // An empty root is measured as /tmp.
  std::string path = base::absolutePath(layout_.root().empty() ? "/tmp" : layout_.root());
  // A first build has no work directory yet: measure where it will be made.
  std::string probe = path;
  while (!base::exists(probe) && probe != "/") probe = base::dirName(probe);
  // The check is advisory: when statfs itself fails, the build goes on with a warning.
  struct statfs fs{};
  if (::statfs(probe.c_str(), &fs) != 0) {
    // The path is already in the line: the cause is the bare system error.
    logger_.warn("Could not check disk space for {}: {}", path, base::errnoText(errno));
    return {};
  }
  // f_bavail counts the blocks open to ordinary users, without the reserve for root. Both factors
  // are widened before multiplying. 1,500,000 blocks of 4096 bytes are 6,144,000,000 bytes, 5
  // whole GB, and pass; 1,300,000 blocks give 4 and fail.
  std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  std::uint64_t availableGB = available / kGB;
  if (availableGB < kRequiredGB)
    return base::failf("insufficient disk space: {} GB available, {} GB required", availableGB, kRequiredGB);
  logger_.info("Disk space check passed: {} GB available", availableGB);
  return {};
}

// The cheap checks (interpreter, container runtime, architecture) come before the restore or
// unpacking, so a base image that cannot work fails before the root file system is filled.
Status Builder::extractBaseContainer() {
  logger_.info("Extracting base container image");
  logger_.info("Base image: {}", recipe_.baseImage);
  const recipe::ArchitectureFacts& arch = recipe::factsOf(recipe::architectureOf(recipe_));
  // Every stage runs the image's own programs: without their interpreter nothing
  // after the pull could work.
  if (!container::runsNatively(arch)) OAK_TRY(container::checkInterpreter(arch, container::binfmtMiscDir(settings_.host.binfmtMiscDir)));
  if (!container_.isAvailable()) return base::fail("no container runtime (podman/docker) available");
  auto info = container_.getContainerInfo(recipe_.baseImage);
  if (!info) return base::failWrap(info.error(), "failed to get container info");
  logger_.info("Container info: {}/{}, Size: {} bytes", info->os, info->arch, info->size);
  // An image that does not tell its architecture is let through; only a stated mismatch is an
  // error.
  if (!info->arch.empty() && info->arch != arch.name)
    return base::failf("base image {} is for {}, but the recipe builds for {} (set architecture: {}, or use an {} image)",
                       recipe_.baseImage, info->arch, arch.name, info->arch, arch.name);
  // Kept for the SBOM and the provenance, which name the exact base image by it.
  baseDigest_ = info->digest;
  // A copy, so the values of this run's host settings do not end up in cacheSettings_.
  cache::Settings cacheSettings = cacheSettings_;
  cacheSettings.sourceDateEpoch = settings_.host.sourceDateEpoch;
  cacheSettings.sandbox = settings_.host.sandbox;
  firstStage_ = cache_.openAndRestore(settings_.host.seam, cacheSettings, recipe_, info->digest, layout_, logger_);
  // Zero means the build starts at the first stage and needs the base image unpacked. Any other
  // value means the restore has filled the root file system, and unpacking over it would mix the
  // two.
  if (firstStage_ == 0)
    OAK_TRY_WRAP(container_.extractContainer(recipe_.baseImage, layout_.rootfs()), "failed to extract container");
  // An interrupt during the restore or the unpacking: no stage starts.
  if (base::interrupted()) return base::fail(base::interruptMessage());
  // Set last, so tree_ holds a value only once the root file system is in place; imageStep and
  // writeProvenanceOf test it before they use it.
  tree_.emplace(settings_.host.seam, layout_.rootfs(), layout_.root(), logger_, settings_.host.sandbox);
  logger_.info("Base container extracted successfully");
  return {};
}

// True means removed and false means left alone because the path is not below /tmp; an error means
// that the removal itself failed.
base::Result<bool> Builder::cleanup() {
  // Lexically clean first so "/tmp/../etc" can never pass the prefix test, and
  // never remove /tmp itself.
  std::string clean = base::cleanPath(layout_.root());
  // The size test asks for at least one character after "/tmp/": "/tmp/oak" qualifies, while
  // "/tmp/../etc" is cleaned to "/etc" and fails the prefix test.
  if (layout_.root().empty() || clean.rfind("/tmp/", 0) != 0 || clean.size() <= 5) return false;
  std::error_code ec;
  std::filesystem::remove_all(clean, ec);
  // The plain removal may have taken part of the directory before it failed; the privileged rm
  // takes the rest, and --one-file-system keeps it from descending into anything mounted below.
  if (!ec) return true;
  // The root file system belongs to root; a plain removal cannot take it.
  auto r = base::runPrivileged(settings_.host.seam, {"rm", "-rf", "--one-file-system", clean}, {.output = base::Output::CaptureCombined});
  if (!r) return base::failWrap(r.error(), fmt::format("remove {}", clean));
  return true;
}

// Outside the unnamed namespace, so other sources of the builder can link to it. The error names
// the placeholder as its context, whichever file was to be written.
Status writeMarker(const std::string& stageDir, std::string_view file, std::string_view text) {
  if (auto st = base::writeFile(base::joinPath(stageDir, file), text, 0644); !st)
    return base::failWrap(st.error(), "failed to create placeholder");
  return {};
}

}  // namespace oak::builder
