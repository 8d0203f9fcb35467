#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/privilege.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/work_layout.h"
#include "container/runtime.h"

namespace oak::container {
namespace {

// The chmod runs as root: the path is resolved with the tree as "/" first, so a
// base image whose tmp is a link to a host directory cannot widen that directory.
void openUpTempDir(const base::PrivilegedSeam& seam, const base::Logger& logger, const std::string& targetDir, const char* inTree) {
  auto path = base::resolveInTree(seam, targetDir, inTree);
  if (!path) {
    logger.warn("Failed to fix {} permissions: {}", inTree, path.error().message());
    return;
  }
  if (auto r = base::runPrivileged(seam, {"chmod", "-R", "1777", *path}); !r)
    logger.warn("Failed to fix {} permissions: {}", inTree, r.error().message());
}

// Unique per extraction: two builds started in the same second (or one process
// extracting twice) never name, nor remove, each other's container.
std::string uniqueContainerName() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("oak-{}-{}-{}", static_cast<long long>(std::time(nullptr)), static_cast<long>(::getpid()),
                     counter++);
}

// How many "Cannot mknod" refusals tar's output holds, or 0 when it said anything
// else that is not its closing line.
size_t onlyDeviceNodesRefused(const std::string& output) {
  size_t refused = 0;
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line == "tar: Exiting with failure status due to previous errors") continue;
    if (!line.starts_with("tar: ") || !line.ends_with(": Cannot mknod: Operation not permitted")) return 0;
    ++refused;
  }
  return refused;
}

}  // namespace

base::Status ContainerProcessor::extractContainer(const std::string& imageRef, const std::string& targetDir) const {
  logger_.info("Extracting container: {} to {}", imageRef, targetDir);
  logger_.info("Cleaning up existing target directory: {}", targetDir);
  // A tree from an earlier build belongs to root, hence sudo.
  if (auto removed = base::runPrivileged(seam_, {"rm", "-rf", targetDir}); !removed)
    logger_.warn("Failed to remove existing target directory: {}", removed.error().message());
  OAK_TRY_WRAP(base::makeDirs(targetDir, 0755), "failed to create target directory");
  // getContainerInfo pulled it: a build pulls its image once.
  OAK_TRY_WRAP(extractImage(imageRef, targetDir), "failed to extract image");
  logger_.info("Container extraction completed successfully");
  return {};
}

base::Status ContainerProcessor::createContainer(const std::string& runtime, const std::string& name,
                                                const std::string& imageRef) const {
  auto create = base::cmd(runtime, {"create", "--name", name, imageRef}, base::Output::CaptureCombined);
  logger_.info("Creating container with command: {}", create.display());
  if (auto r = base::runStep(create, {}, base::ShowOutput::Always); !r) {
    logger_.error("Container creation failed: {}", r.error().message());
    return base::failWrap(r.error(), "failed to create container");
  }
  return {};
}

// Unpacked by root keeping the image's numeric owners, modes (setuid/setgid
// included) and extended attributes; a recursive chown afterwards would clear
// the special bits and lose every owner the image recorded.
base::Status ContainerProcessor::unpackArchive(const std::string& archive, const std::string& targetDir) const {
  logger_.info("Extracting tar file {} to {}", archive, targetDir);
  const bool userns = privilege_ == base::PrivilegeMode::UserNamespace;
  std::vector<std::string> tarArgv{"tar", "--numeric-owner", "--same-owner", "-p", "--xattrs", "--xattrs-include=*",
                                   "-xf", archive, "-C", targetDir};
  // tar's messages are read below: in the namespace they must be the untranslated ones.
  if (userns) tarArgv.insert(tarArgv.begin(), {"env", "LC_ALL=C"});
  auto tar = base::privileged(seam_, std::move(tarArgv), base::Output::CaptureCombined);
  logger_.info("Running tar command: {}", tar.display());
  if (userns) {
    // A user namespace's root may make no device node; tar makes everything else
    // and says so per node. Only when that is all it said is the tree complete.
    if (auto r = base::run(tar); !r.ok()) {
      const size_t skipped = onlyDeviceNodesRefused(r.output);
      if (skipped == 0) {
        logger_.error("Tar extraction failed: {}, output: {}", r.failure->message(), r.output);
        return base::failf("failed to extract tar: {}, output: {}", r.failure->message(), r.output);
      }
      logger_.warn("Skipped {} device node{} of the image: a user namespace cannot make them", skipped,
                   skipped == 1 ? "" : "s");
    }
  } else if (auto r = base::runStep(tar, {}, base::ShowOutput::Always); !r) {
    logger_.error("Tar extraction failed: {}", r.error().message());
    return base::failWrap(r.error(), "failed to extract tar");
  }
  logger_.info("Tar extraction completed successfully");

  logger_.info("Fixing ownership for chroot operations");
  if (auto r = base::runStep(base::privileged(seam_, {"chown", "root:root", targetDir}, base::Output::CaptureCombined), {},
                             base::ShowOutput::Always);
      !r)
    logger_.warn("Failed to fix ownership: {}", r.error().message());
  else
    logger_.info("Ownership fixed successfully");

  logger_.info("Fixing permissions for critical directories");
  openUpTempDir(seam_, logger_, targetDir, "tmp");
  openUpTempDir(seam_, logger_, targetDir, "var/tmp");

  return {};
}

base::Status ContainerProcessor::extractImage(const std::string& imageRef, const std::string& targetDir) const {
  const std::string runtime = getContainerRuntime();
  logger_.info("Extracting image: {} to {}", imageRef, targetDir);
  const std::string name = uniqueContainerName();
  logger_.info("Using container name: {}", name);

  // Only ever this build's own name: a leftover of a killed process with the same pid.
  logger_.info("Cleaning up any existing container: {}", name);
  (void)base::runStep(base::cmd(runtime, {"rm", name}, base::Output::Discard));

  OAK_TRY(createContainer(runtime, name, imageRef));
  logger_.info("Container created successfully: {}", name);
  // Removed on every way out, interrupted too: the runtime's store keeps no oak-* debris.
  bool removed = false;
  auto removal = [runtime, name] {
    auto rm = base::cmd(runtime, {"rm", name}, base::Output::CaptureCombined);
    rm.onInterrupt = base::OnInterrupt::RunAnyway;
    // An interrupt that arrives while the removal runs stops it too: it runs again,
    // so the tool never exits with the container left.
    auto r = base::run(rm);
    for (int again = 0; !r.ok() && base::interrupted() && again < 3; ++again) r = base::run(rm);
    return r;
  };
  auto reportRemoval = [&](const base::CommandResult& r) {
    if (!r.ok())
      logger_.warn("Failed to cleanup container: {}, output: {}", r.failure->message(), r.output);
    else
      logger_.info("Container cleanup completed");
  };
  auto removeContainer = [&] {
    if (std::exchange(removed, true)) return;
    reportRemoval(removal());
  };
  auto containerGuard = base::ScopeGuard(removeContainer);
  // Once exported the container is not needed: it is removed while the archive is
  // unpacked, and its outcome is told where the removal used to run. Ended (and
  // told) on every way out before the guard above looks at `removed`.
  std::future<base::CommandResult> removing;
  auto endRemoval = [&] {
    if (removing.valid()) reportRemoval(removing.get());
  };
  auto removingGuard = base::ScopeGuard(endRemoval);

  // Streamed straight into the archive: a whole image never sits in memory.
  const std::string archive = base::WorkLayout(workDir_).containerArchive();
  auto exportCmd = base::cmd(runtime, {"export", name}, base::Output::StdoutToFile);
  exportCmd.stdoutFile = archive;
  logger_.info("Exporting container with command: {}", exportCmd.display());
  logger_.info("Creating tar file: {}", archive);
  // The archive is a copy of the image: it goes on every way out too.
  bool archiveGone = false;
  auto removeArchive = [&] {
    if (std::exchange(archiveGone, true)) return;
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT)
      logger_.warn("Failed to remove tar file: {}", base::systemError("remove", archive, errno).message());
    else
      logger_.info("Tar file cleanup completed");
  };
  auto archiveGuard = base::ScopeGuard(removeArchive);
  if (auto st = base::writeFile(archive, "", 0644); !st) {
    logger_.error("Failed to write tar file: {}", st.error().message());
    return base::failWrap(st.error(), "failed to write tar file");
  }
  if (auto r = base::runStep(exportCmd); !r) {
    logger_.error("Container export failed: {}", r.error().message());
    return base::failWrap(r.error(), "failed to export container");
  }
  logger_.info("Container export completed successfully");
  try {
    removing = std::async(std::launch::async, removal);
    removed = true;
  } catch (const std::system_error&) {
    // No thread for it: the container goes after the unpack, as the guard does.
  }

  OAK_TRY(unpackArchive(archive, targetDir));

  endRemoval();
  removeArchive();
  // Interrupted while cleaning up: no stage may start on this tree.
  if (base::interrupted()) return base::fail(base::interruptMessage());
  logger_.info("Image extraction completed");
  return {};
}

}  // namespace oak::container
