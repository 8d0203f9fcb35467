#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "container/runtime.h"

namespace oak::container {
namespace {

// The chmod runs as root: the path is resolved with the tree as "/" first, so a
// base image whose tmp is a link to a host directory cannot widen that directory.
void openUpTempDir(const base::Logger& logger, const std::string& targetDir, const char* inTree) {
  auto path = base::resolveInTree(targetDir, inTree);
  if (!path) {
    logger.warn("Failed to fix {} permissions: {}", inTree, path.error().message());
    return;
  }
  auto r = base::run(base::sudo({"chmod", "-R", "1777", *path}, base::Output::Discard));
  if (!r.ok()) logger.warn("Failed to fix {} permissions: {}", inTree, r.failure->message());
}

}  // namespace

base::Status ContainerProcessor::extractContainer(const std::string& imageRef, const std::string& targetDir) const {
  logger_.info("Extracting container: {} to {}", imageRef, targetDir);
  logger_.info("Cleaning up existing target directory: {}", targetDir);
  // A tree from an earlier build belongs to root, hence sudo.
  auto removed = base::run(base::sudo({"rm", "-rf", targetDir}, base::Output::Discard));
  if (!removed.ok()) logger_.warn("Failed to remove existing target directory: {}", removed.failure->message());
  OAK_TRY_WRAP(base::makeDirs(targetDir, 0755), "failed to create target directory");
  OAK_TRY_WRAP(pullImage(imageRef), "failed to pull image");
  OAK_TRY_WRAP(extractImage(imageRef, targetDir), "failed to extract image");
  logger_.info("Container extraction completed successfully");
  return {};
}

base::Status ContainerProcessor::extractImage(const std::string& imageRef, const std::string& targetDir) const {
  const std::string runtime = getContainerRuntime();
  logger_.info("Extracting image: {} to {}", imageRef, targetDir);
  const std::string name = fmt::format("oak-{}", static_cast<long long>(std::time(nullptr)));
  logger_.info("Using container name: {}", name);

  // A leftover from the very same second would block the create.
  logger_.info("Cleaning up any existing container: {}", name);
  base::run(base::cmd(runtime, {"rm", name}, base::Output::Discard));

  auto create = base::cmd(runtime, {"create", "--name", name, imageRef}, base::Output::CaptureCombined);
  logger_.info("Creating container with command: {}", create.display());
  if (auto r = base::run(create); !r.ok()) {
    logger_.error("Container creation failed: {}, output: {}", r.failure->message(), r.output);
    return base::failWith(*r.failure,
                          fmt::format("failed to create container: {}, output: {}", r.failure->message(), r.output));
  }
  logger_.info("Container created successfully: {}", name);

  // Streamed straight into the archive: a whole image never sits in memory.
  const std::string archive = base::joinPath(workDir_, "container.tar");
  auto exportCmd = base::cmd(runtime, {"export", name}, base::Output::StdoutToFile);
  exportCmd.stdoutFile = archive;
  logger_.info("Exporting container with command: {}", exportCmd.display());
  logger_.info("Creating tar file: {}", archive);
  if (auto st = base::writeFile(archive, "", 0644); !st) {
    logger_.error("Failed to write tar file: {}", st.error().message());
    return base::failWrap(st.error(), "failed to write tar file");
  }
  if (auto r = base::run(exportCmd); !r.ok()) {
    logger_.error("Container export failed: {}", r.failure->message());
    // A cut-off archive is of no use to anyone; only the stopped container stays.
    ::unlink(archive.c_str());
    return base::failWrap(*r.failure, "failed to export container");
  }
  logger_.info("Container export completed successfully");

  // Unpacked by root keeping the image's numeric owners, modes (setuid/setgid
  // included) and extended attributes; a recursive chown afterwards would clear
  // the special bits and lose every owner the image recorded.
  logger_.info("Extracting tar file {} to {}", archive, targetDir);
  auto tar = base::sudo({"tar", "--numeric-owner", "--same-owner", "-p", "--xattrs", "--xattrs-include=*", "-xf",
                         archive, "-C", targetDir},
                        base::Output::CaptureCombined);
  logger_.info("Running tar command: {}", tar.display());
  if (auto r = base::run(tar); !r.ok()) {
    logger_.error("Tar extraction failed: {}, output: {}", r.failure->message(), r.output);
    return base::failWith(*r.failure,
                          fmt::format("failed to extract tar: {}, output: {}", r.failure->message(), r.output));
  }
  logger_.info("Tar extraction completed successfully");

  logger_.info("Fixing ownership for chroot operations");
  if (auto r = base::run(base::sudo({"chown", "root:root", targetDir}, base::Output::CaptureCombined)); !r.ok())
    logger_.warn("Failed to fix ownership: {}, output: {}", r.failure->message(), r.output);
  else
    logger_.info("Ownership fixed successfully");

  logger_.info("Fixing permissions for critical directories");
  openUpTempDir(logger_, targetDir, "tmp");
  openUpTempDir(logger_, targetDir, "var/tmp");

  if (auto r = base::run(base::cmd(runtime, {"rm", name}, base::Output::CaptureCombined)); !r.ok())
    logger_.warn("Failed to cleanup container: {}, output: {}", r.failure->message(), r.output);
  else
    logger_.info("Container cleanup completed");

  if (::unlink(archive.c_str()) != 0)
    logger_.warn("Failed to remove tar file: {}", base::systemError("remove", archive, errno).message());
  else
    logger_.info("Tar file cleanup completed");

  logger_.info("Image extraction completed");
  return {};
}

}  // namespace oak::container
