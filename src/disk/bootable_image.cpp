// The bootable disk image: a raw file, partitioned and filled through a loop device
// and a mount, or without either straight in the file.
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "boot/loader.h"
#include "disk/image.h"
#include "disk/reproducible.h"
#include "disk/resources.h"

namespace oak::disk {

using base::Status;

namespace {

Status sudoStep(std::vector<std::string> argv, std::string_view context) {
  auto r = base::runPrivileged(std::move(argv), {.output = base::Output::PassThrough});
  if (!r) return base::failWrap(r.error(), context);
  return {};
}

// Identities chosen before anything is made: the boot files name them.
struct Ids {
  std::string rootUuid;
  std::string espUuid;  // empty without an EFI system partition
};

boot::BootTarget bootTarget(const ImageRequest& request, const std::string& root, const std::string& loopDevice,
                            recipe::BootMode mode, const Ids& ids) {
  return {.root = root,
          .tempDir = request.workDir,
          .loopDevice = loopDevice,
          .imageFile = loopDevice.empty() ? request.outputPath : std::string(),
          .mode = mode,
          .rootUuid = ids.rootUuid,
          .espUuid = ids.espUuid,
          .kernelArgs = request.kernelArgs};
}

Status throughLoop(const ImageRequest& request, const std::string& loopDevice, const Layout& layout, const Ids& ids,
                   const base::Logger& logger) {
  logger.info("Loop device: {}", loopDevice);
  // Declared before the mount owner, so it is released after the unmount.
  LoopAttachment loop(loopDevice, logger);
  for (auto& step : partedCommands(loopDevice, layout)) OAK_TRY(sudoStep(std::move(step.argv), step.context));
  const std::string partition = loopDevice + "p1";
  logger.info("Partition device: {}", partition);
  OAK_TRY(sudoStep({"mkfs.ext4", "-U", ids.rootUuid, partition}, "failed to format partition"));

  const std::string mountPoint = base::joinPath(request.workDir, "mount");
  OAK_TRY_WRAP(base::makeDirs(mountPoint, 0755), "failed to create mount point");
  OAK_TRY(sudoStep({"mount", partition, mountPoint}, "failed to mount partition"));
  MountedFileSystem mounted(mountPoint, logger);

  logger.info("Copying rootfs content");
  OAK_TRY(sudoStep({"cp", "-a", request.rootfs + "/.", mountPoint + "/"}, "failed to copy rootfs"));
  // cp -a as root keeps every owner; only the top of the new file system is
  // handed to root. A recursive chown would strip setuid and setgid bits.
  if (auto r = base::runPrivileged({"chown", "root:root", mountPoint}, {.output = base::Output::PassThrough}); !r)
    logger.warn("Could not fix ownership: {}", r.error().message());
  OAK_TRY_WRAP(boot::installBootFiles(bootTarget(request, mountPoint, loopDevice, request.mode, ids), logger),
               "failed to setup minimal bootable system");
  return {};
}

// No device and no mount: parted on the file itself, the boot files written into the
// tree, and mkfs.ext4 filling the root partition from the tree at its offset. As root,
// so the tree's owners, setuid bits and xattrs are kept.
Status withoutLoop(const ImageRequest& request, const Layout& layout, recipe::BootMode mode, const Ids& ids,
                   const base::Logger& logger) {
  logger.info("Building the image without a loop device");
  for (auto& step : partedCommands(request.outputPath, layout)) {
    const std::string program = step.argv.front();
    step.argv.erase(step.argv.begin());
    auto r = base::run(base::cmd(program, std::move(step.argv), base::Output::Discard));
    if (!r.ok()) return base::failWrap(*r.failure, step.context);
  }
  if (request.seed) OAK_TRY(fixPartitionGuids(request.outputPath, layout, *request.seed));
  OAK_TRY_WRAP(boot::installBootFiles(bootTarget(request, request.rootfs, "", mode, ids), logger),
               "failed to setup minimal bootable system");
  if (request.seed) {
    OAK_TRY(removeVaryingFiles(request.rootfs));
    OAK_TRY(clampTreeTimes(request.rootfs, *request.seed));
  }
  logger.info("Filling the root file system from the tree");
  OAK_TRY(sudoStep(mkfsFromTree(request.rootfs, request.outputPath, layout, ids.rootUuid, request.seed),
                   "failed to format partition"));
  if (request.seed) OAK_TRY(fixChangeTimes(request.rootfs, request.outputPath, layout, *request.seed));
  return {};
}

}  // namespace

base::Result<TreeUse> createBootableImage(const ImageRequest& request, const base::Logger& logger) {
  logger.info("Creating bootable disk image");
  bool loopless = request.loopless;
  if (!loopless && !base::exists("/dev/loop-control")) {
    logger.warn("No loop devices on this host, building the image without them");
    loopless = true;
  }
  OAK_TRY_WRAP(createRawImage(request.outputPath, request.sizeBytes, logger), "failed to create raw image");

  Ids ids;
  OAK_ASSIGN(ids.rootUuid, rootUuidFor(request.seed));
  const recipe::BootMode mode = request.mode;
  std::optional<Layout> layout;
  if (!loopless) {
    auto attach =
        base::runPrivileged({"losetup", "--find", "--show", request.outputPath}, {.output = base::Output::CaptureStdout});
    const std::string loopDevice = attach ? base::trimSpace(*attach) : std::string();
    if (!attach) {
      logger.warn("Could not set up a loop device ({}), building the image without one", attach.error().message());
    } else if (loopDevice.empty()) {
      // Without a device name every later command would act on nothing (or on "p1").
      return base::fail("failed to set up loop device: losetup printed no device");
    } else {
      OAK_ASSIGN(layout, planLayout(request.sizeBytes, mode));
      if (layout->espNumber) {
        OAK_ASSIGN(ids.espUuid, espVolumeIdFor(request.seed));
      }
      OAK_TRY(throughLoop(request, loopDevice, *layout, ids, logger));
    }
  }
  if (!layout) {
    loopless = true;
    OAK_ASSIGN(layout, planLayout(request.sizeBytes, mode));
    if (layout->espNumber) {
      OAK_ASSIGN(ids.espUuid, espVolumeIdFor(request.seed));
    }
    OAK_TRY(withoutLoop(request, *layout, mode, ids, logger));
  }
  if (layout->espNumber)
    OAK_TRY(writeEfiPartition(request.outputPath, *layout, request.workDir, ids.rootUuid, ids.espUuid, logger));

  logger.info("Bootable disk image created successfully");
  return loopless ? TreeUse::Written : TreeUse::Read;
}

}  // namespace oak::disk
