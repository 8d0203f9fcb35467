#include "ostree/stages.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "boot/stages.h"
#include "ostree/commit_tree.h"
#include "recipe/options.h"

namespace oak::ostree {

using base::Status;

namespace {

// The modes runDeploy gives to the two directory lists: 0555 has no write bit at all, 0755 lets
// the owner write. Root is not held back by either.
constexpr mode_t kImmutableMode = 0555;
constexpr mode_t kMutableMode = 0755;

// bootupd.conf from recipe text; an empty text only makes the directory.
Status writeBootupdConfig(stage::StageContext& ctx, const std::string& text) {
  OAK_TRY(boot::writeBootupdConfig(ctx.tree, text.empty() ? std::nullopt : std::optional(text)));
  if (!text.empty()) ctx.logger.info("bootupd configuration written");
  return {};
}

// Recipe text as a path in the tree: ".." that would climb out is an error naming the tree.
base::Result<std::string> confined(const stage::TreeWriter& tree, const std::string& text) {
  OAK_ASSIGN(std::string host, base::joinConfined(tree.root(), text));
  return host.substr(base::cleanPath(tree.root()).size());
}

}  // namespace

// The repository and the commit are made as root: the tree belongs to root, and
// ostree must read all of it.
Status runCommit(stage::StageContext& ctx, const recipe::Options& opts) {
  ctx.logger.info("Executing OSTree stage");
  const std::string repoName = recipe::stringOr(opts, "ostree_repo", "oakrune-repo");
  const std::string branch = recipe::optString(opts, "ostree_branch").value_or("");
  const std::string ref = recipe::optString(opts, "ostree_ref").value_or("");
  const std::string mode = recipe::stringOr(opts, "ostree_mode", "archive");
  ctx.logger.info("OSTree configuration: repo={}, branch={}, ref={}, mode={}", repoName, branch, ref, mode);

  auto repoPath = base::joinConfined(ctx.work.root(), repoName);
  if (!repoPath) return base::failWrap(repoPath.error(), "failed to create OSTree repo directory");
  OAK_TRY_WRAP(base::makeDirs(*repoPath, 0755), "failed to create OSTree repo directory");

  // Through sudo a missing ostree would show only as sudo's exit status (its
  // output is discarded): name it as a direct start would.
  if (!ctx.tree.seam().lookup().find("ostree"))
    return base::failWrap(base::executableNotFound("ostree"), "failed to initialize OSTree repo");
  OAK_TRY(base::runPrivileged(ctx.tree.seam(), {"ostree", "init", "--repo", *repoPath, "--mode", mode},
                              {.context = "failed to initialize OSTree repo"}));
  ctx.logger.info("OSTree repository initialized");

  // The commit is a system as the image will hold it: its package sources name the
  // mirror, not this build's proxy (the tree keeps the proxy for the stages after this one).
  std::vector<system::TreeFile> finished;
  if (ctx.recipe) {
    auto sources = system::finishedSources(*ctx.recipe);
    if (!sources) return base::failWrap(sources.error(), "failed to create OSTree commit");
    finished = std::move(*sources);
  }
  auto tree = CommitTree::prepare(ctx.tree.seam(), ctx.tree.root(), ctx.work.root(), ctx.logger, finished);
  if (!tree) return base::failWrap(tree.error(), "failed to create OSTree commit");
  OAK_TRY(base::runPrivileged(ctx.tree.seam(),
      {"ostree", "commit", "--repo", *repoPath, "--branch", branch, "--tree=dir=" + tree->dir()},
      {.context = "failed to create OSTree commit"}));
  ctx.logger.info("OSTree commit created successfully from rootfs");

  return {};
}

Status runBoot(stage::StageContext& ctx, const recipe::Options& opts) {
  ctx.logger.info("Executing OSTree boot stage");
  const std::string bootDirName = recipe::stringOr(opts, "ostree_boot_dir", "/usr/lib/ostree-boot");
  const std::string kernelPath = recipe::optString(opts, "kernel_path").value_or("");
  const std::string initrdPath = recipe::optString(opts, "initrd_path").value_or("");
  const bool bootupdEnable = recipe::boolOr(opts, "bootupd_enable", false);
  const std::string bootupdConfig = recipe::optString(opts, "bootupd_config").value_or("");
  ctx.logger.info("OSTree boot configuration: boot_dir={}, kernel={}, initrd={}", bootDirName, kernelPath, initrdPath);

  auto bootDir = confined(ctx.tree, bootDirName);
  if (!bootDir) return base::failWrap(bootDir.error(), "failed to create OSTree boot directory");
  OAK_TRY_WRAP(ctx.tree.makeDirs(*bootDir, 0755), "failed to create OSTree boot directory");

  if (bootupdEnable) OAK_TRY(writeBootupdConfig(ctx, bootupdConfig));

  return {};
}

Status runDeploy(stage::StageContext& ctx, const recipe::Options& opts) {
  ctx.logger.info("Executing OSTree deploy stage");
  const std::string repo = recipe::optString(opts, "ostree_repo").value_or("");
  const std::string ref = recipe::optString(opts, "ostree_ref").value_or("");
  const std::string deploymentMode = recipe::stringOr(opts, "deployment_mode", "ostree");
  const auto immutableDirs = recipe::stringListOr(opts, "immutable_dirs");
  const auto mutableDirs = recipe::stringListOr(opts, "mutable_dirs");
  const std::string bootloader = recipe::optString(opts, "bootloader").value_or("");
  const std::string bootloaderConfig = recipe::optString(opts, "bootloader_config").value_or("");
  ctx.logger.info("OSTree deployment: repo={}, ref={}, mode={}, bootloader={}", repo, ref, deploymentMode, bootloader);

  // One failing entry is only a warning: the others still get their mode.
  auto setModes = [&](const std::vector<std::string>& dirs, mode_t mode, std::string_view what) {
    for (const auto& dir : dirs) {
      auto path = confined(ctx.tree, dir);
      base::Status st = path ? ctx.tree.chmod(*path, mode) : base::Status(std::unexpected(path.error()));
      if (!st) ctx.logger.warn("Failed to make {} {}: {}", dir, what, st.error().message());
    }
  };
  if (!immutableDirs.empty()) {
    ctx.logger.info("Configuring immutable directories");
    setModes(immutableDirs, kImmutableMode, "immutable");
  }
  if (!mutableDirs.empty()) {
    ctx.logger.info("Configuring mutable directories");
    setModes(mutableDirs, kMutableMode, "mutable");
  }

  if (bootloader == "bootupd" && !bootloaderConfig.empty())
    OAK_TRY(writeBootupdConfig(ctx, bootloaderConfig));

  return {};
}

namespace {
using K = recipe::OptionKind;
constexpr recipe::OptionRule kCommitOptions[] = {
    {"ostree_repo", K::Text},
    {"ostree_branch", K::Text},
    {"ostree_ref", K::Text},
    {"ostree_mode", K::Text},
};
constexpr recipe::OptionRule kBootOptions[] = {
    {"ostree_boot_dir", K::Text},
    {"kernel_path", K::Text},
    {"initrd_path", K::Text},
    {"bootupd_enable", K::Boolean},
    {"bootupd_config", K::Text},
};
constexpr recipe::OptionRule kDeployOptions[] = {
    {"ostree_repo", K::Text},
    {"ostree_ref", K::Text},
    {"deployment_mode", K::Text},
    {"immutable_dirs", K::TextList},
    {"mutable_dirs", K::TextList},
    {"bootloader", K::Text},
    {"bootloader_config", K::Text},
};
}  // namespace

// The commit and deploy stages keep a repository in the work directory, which a cache
// entry does not hold; the boot stage belongs to that sequence and is not kept either.
const stage::StageRow kCommitRow{"org.millrace.debian.ostree", &runCommit, "ostree-completed",
                                  "OSTree stage completed", {kCommitOptions}, stage::CacheRule::EndsPrefix};
const stage::StageRow kBootRow{"org.millrace.debian.ostree_boot", &runBoot, "ostree-boot-completed",
                                "OSTree boot stage completed", {kBootOptions}, stage::CacheRule::EndsPrefix};
const stage::StageRow kDeployRow{"org.millrace.ostree_deploy", &runDeploy, "ostree-deploy-completed",
                                  "OSTree deploy stage completed", {kDeployOptions}, stage::CacheRule::EndsPrefix};

}  // namespace oak::ostree
