/*
 * Runs the three OSTree stages as Builder methods: one commits the root file system to a
 * repository, one prepares the boot directory, one sets directory modes and the boot loader
 * configuration for a deployment. Each reads its options with defaults, looks up the tree under
 * "rootfs" in artifacts_, and turns recipe paths into host paths with joinConfined before a
 * root-run tool gets them. An earlier stage must therefore have stored "rootfs". Errors return at
 * once, so the marker in stageDir is written only when the stage got to its end.
 */
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "builder/builder.h"
#include "ostree/commit_tree.h"
#include "recipe/options.h"

namespace oak::ostree {
namespace {

using base::Status;

// Modes for what writeBootupdConfig creates: directories can be entered and read by everyone,
// files read by everyone, and only the owner may write.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// A unit or configuration file the image already had keeps its mode.
constexpr auto kKeepMode = packages::ExistingFileMode::Keep;
// 0555 drops the write bit for everyone, the owner included, and 0755 gives it back to the owner.
// They are plain permission bits, so root can still write to an "immutable" directory.
constexpr mode_t kImmutableMode = 0555;
constexpr mode_t kMutableMode = 0755;

// Writes recipe text as etc/bootupd/bootupd.conf; `write` false only creates the directory.
enum class WriteConfig { No, Yes };
// The caller decides through `write` whether an empty text means "no file", because the text alone
// is not examined here. The directory comes first, as the cp behind writeFileWithSudo does not
// create missing parents.
Status writeBootupdConfig(const packages::PackageManager& pm, const base::Logger& logger, const std::string& rootfs,
                          const std::string& text, WriteConfig write) {
  const std::string dir = base::joinPath(rootfs, "etc/bootupd");
  OAK_TRY_WRAP(pm.makeDirsWithSudo(dir, kDirMode), "failed to create bootupd config directory");
  if (write == WriteConfig::No) return {};
  // With kKeepMode, kFileMode counts only for a new bootupd.conf; one that the image brought along
  // gets new content under its old mode.
  OAK_TRY_WRAP(pm.writeFileWithSudo(base::joinPath(dir, "bootupd.conf"), text, kFileMode, kKeepMode),
               "failed to write bootupd config");
  logger.info("bootupd configuration written");
  return {};
}

}  // namespace
}  // namespace oak::ostree

namespace oak::builder {

using base::Status;
using ostree::kImmutableMode;
using ostree::kMutableMode;
using ostree::WriteConfig;

// The repository and the commit are made as root: the tree belongs to root, and
// ostree must read all of it.
Status Builder::executeOSTreeStage(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing OSTree stage");
  const auto& opts = stage.options;
  // An absent repository name falls back to "oakrune-repo" and an absent mode to "archive", while
  // an absent branch becomes an empty string that is handed to ostree as it is.
  const std::string repoName = recipe::stringOr(opts, "ostree_repo", "oakrune-repo");
  const std::string branch = recipe::optString(opts, "ostree_branch").value_or("");
  const std::string ref = recipe::optString(opts, "ostree_ref").value_or("");
  const std::string mode = recipe::stringOr(opts, "ostree_mode", "archive");
  logger_.info("OSTree configuration: repo={}, branch={}, ref={}, mode={}", repoName, branch, ref, mode);

  // The repository lies below workDir_, not in the tree, so it does not become part of the commit.
  // A name that joinConfined refuses ends the stage before any directory is made.
  auto repoPath = base::joinConfined(workDir_, repoName);
  if (!repoPath) return base::failWrap(repoPath.error(), "failed to create OSTree repo directory");
  OAK_TRY_WRAP(base::makeDirs(*repoPath, 0755), "failed to create OSTree repo directory");

  // Through sudo a missing ostree would show only as sudo's exit status (its
  // output is discarded): name it as a direct start would.
  if (!base::findExecutable("ostree"))
    return base::failWrap(base::Error("exec: \"ostree\": executable file not found in $PATH"),
                          "failed to initialize OSTree repo");
  // The output is discarded, so a failure carries only what `init.failure` says about the
  // command's end.
  auto init = base::run(base::sudo({"ostree", "init", "--repo", *repoPath, "--mode", mode}, base::Output::Discard));
  if (!init.ok()) return base::failWrap(*init.failure, "failed to initialize OSTree repo");
  logger_.info("OSTree repository initialized");

  // The lookup follows the init, so a build without "rootfs" fails here with the repository
  // already made.
  auto rootfsIt = artifacts_.find("rootfs");
  if (rootfsIt == artifacts_.end()) return base::fail("rootfs not found in artifacts");

  // `tree` has to live until the commit has finished: when special files forced a hard-linked
  // copy, its destructor deletes that copy, and tree->dir() points into it.
  auto tree = ostree::CommitTree::prepare(rootfsIt->second, workDir_, logger_);
  if (!tree) return base::failWrap(tree.error(), "failed to create OSTree commit");
  auto done = base::run(base::sudo(
      {"ostree", "commit", "--repo", *repoPath, "--branch", branch, "--tree=dir=" + tree->dir()}, base::Output::Discard));
  if (!done.ok()) return base::failWrap(*done.failure, "failed to create OSTree commit");
  logger_.info("OSTree commit created successfully from rootfs");

  return writeMarker(stageDir, "ostree-completed", "OSTree stage completed");
}

// Makes the boot directory inside the tree and, when bootupd_enable is set, the bootupd directory
// with or without a file.
Status Builder::executeOSTreeBootStage(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing OSTree boot stage");
  const auto& opts = stage.options;
  const std::string bootDirName = recipe::stringOr(opts, "ostree_boot_dir", "/usr/lib/ostree-boot");
  const std::string kernelPath = recipe::optString(opts, "kernel_path").value_or("");
  const std::string initrdPath = recipe::optString(opts, "initrd_path").value_or("");
  const bool bootupdEnable = recipe::boolOr(opts, "bootupd_enable", false);
  const std::string bootupdConfig = recipe::optString(opts, "bootupd_config").value_or("");
  logger_.info("OSTree boot configuration: boot_dir={}, kernel={}, initrd={}", bootDirName, kernelPath, initrdPath);

  auto rootfsIt = artifacts_.find("rootfs");
  // packages_ is tested together with the artifact because the steps below dereference it; either
  // one missing gives the same error.
  if (rootfsIt == artifacts_.end() || !packages_) return base::fail("rootfs not found in artifacts");
  const std::string& rootfs = rootfsIt->second;

  // The default "/usr/lib/ostree-boot" is absolute as the installed system sees it; the join
  // places it below rootfs on the host.
  auto bootDir = base::joinConfined(rootfs, bootDirName);
  if (!bootDir) return base::failWrap(bootDir.error(), "failed to create OSTree boot directory");
  OAK_TRY_WRAP(packages_->makeDirsWithSudo(*bootDir, 0755), "failed to create OSTree boot directory");

  // Enabling bootupd without a configuration text still creates etc/bootupd, but leaves any
  // bootupd.conf there untouched.
  if (bootupdEnable)
    OAK_TRY(ostree::writeBootupdConfig(*packages_, logger_, rootfs, bootupdConfig,
                               bootupdConfig.empty() ? WriteConfig::No : WriteConfig::Yes));

  return writeMarker(stageDir, "ostree-boot-completed", "OSTree boot stage completed");
}

// Applies directory modes first and the boot loader configuration last. A mode that can't be set
// does not fail the stage, but a configuration that can't be written does.
Status Builder::executeOSTreeDeployStage(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing OSTree deploy stage");
  const auto& opts = stage.options;
  const std::string repo = recipe::optString(opts, "ostree_repo").value_or("");
  const std::string ref = recipe::optString(opts, "ostree_ref").value_or("");
  const std::string deploymentMode = recipe::stringOr(opts, "deployment_mode", "ostree");
  const auto immutableDirs = recipe::stringListOr(opts, "immutable_dirs");
  const auto mutableDirs = recipe::stringListOr(opts, "mutable_dirs");
  const std::string bootloader = recipe::optString(opts, "bootloader").value_or("");
  const std::string bootloaderConfig = recipe::optString(opts, "bootloader_config").value_or("");
  logger_.info("OSTree deployment: repo={}, ref={}, mode={}, bootloader={}", repo, ref, deploymentMode, bootloader);

  auto rootfsIt = artifacts_.find("rootfs");
  if (rootfsIt == artifacts_.end() || !packages_) return base::fail("rootfs not found in artifacts");
  const std::string& rootfs = rootfsIt->second;

  // One failing entry is only a warning: the others still get their mode.
  auto setModes = [&](const std::vector<std::string>& dirs, mode_t mode, std::string_view what) {
    for (const auto& dir : dirs) {
      auto path = base::joinConfined(rootfs, dir);
      // A refused path is turned into a Status as well, so the one warning below covers both a
      // path outside the tree and a failed chmod.
      base::Status st = path ? packages_->chmodWithSudo(*path, mode) : base::Status(std::unexpected(path.error()));
      if (!st) logger_.warn("Failed to make {} {}: {}", dir, what, st.error().message());
    }
  };
  if (!immutableDirs.empty()) {
    logger_.info("Configuring immutable directories");
    setModes(immutableDirs, kImmutableMode, "immutable");
  }
  // Mutable directories come second, so one named in both lists ends up with 0755, not 0555.
  if (!mutableDirs.empty()) {
    logger_.info("Configuring mutable directories");
    setModes(mutableDirs, kMutableMode, "mutable");
  }

  // The text is known to be non-empty here, hence WriteConfig::Yes. Another boot loader, or
  // bootupd without a text, leaves etc/bootupd as it was.
  if (bootloader == "bootupd" && !bootloaderConfig.empty())
    OAK_TRY(ostree::writeBootupdConfig(*packages_, logger_, rootfs, bootloaderConfig, WriteConfig::Yes));

  return writeMarker(stageDir, "ostree-deploy-completed", "OSTree deploy stage completed");
}

}  // namespace oak::builder
