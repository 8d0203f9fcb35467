// The bootable disk image: a raw file, partitioned and formatted through a loop
// device, filled with a copy of the root file system.
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "boot/loader.h"
#include "disk/image.h"
#include "disk/resources.h"

namespace oak::disk {

using base::Status;

namespace {

Status sudoStep(std::vector<std::string> argv, std::string_view context) {
  auto r = base::runPrivileged(std::move(argv), {.output = base::Output::PassThrough});
  if (!r) return base::failWrap(r.error(), context);
  return {};
}

}  // namespace

Status createBootableImage(const std::string& rootfsPath, const std::string& outputPath, const std::string& workDir,
                           const base::Logger& logger) {
  logger.info("Creating bootable disk image");
  OAK_TRY_WRAP(createRawImage(outputPath, kBootableImageSize, logger), "failed to create raw image");

  auto attach = base::runPrivileged({"losetup", "--find", "--show", outputPath}, {.output = base::Output::CaptureStdout});
  if (!attach) return base::failWrap(attach.error(), "failed to set up loop device");
  const std::string loopDevice = base::trimSpace(*attach);
  // Without a device name every later command would act on nothing (or on "p1").
  if (loopDevice.empty()) return base::fail("failed to set up loop device: losetup printed no device");
  logger.info("Loop device: {}", loopDevice);
  // Declared before the mount owner, so it is released after the unmount.
  LoopAttachment loop(loopDevice, logger);

  OAK_TRY(sudoStep({"parted", loopDevice, "mklabel", "gpt"}, "failed to create partition table"));
  OAK_TRY(sudoStep({"parted", loopDevice, "mkpart", "primary", "ext4", "1MiB", "100%"}, "failed to create partition"));
  // GRUB for PC BIOS on GPT embeds its core image in a BIOS boot partition; the
  // gap before 1 MiB holds it, and numbering it 2 keeps the root partition at p1.
  if (base::findExecutable("grub-install")) {
    OAK_TRY(sudoStep({"parted", loopDevice, "mkpart", "bios", "34s", "2047s"}, "failed to create BIOS boot partition"));
    OAK_TRY(sudoStep({"parted", loopDevice, "set", "2", "bios_grub", "on"}, "failed to mark BIOS boot partition"));
  }
  const std::string partition = loopDevice + "p1";
  logger.info("Partition device: {}", partition);
  OAK_TRY(sudoStep({"mkfs.ext4", partition}, "failed to format partition"));

  const std::string mountPoint = base::joinPath(workDir, "mount");
  OAK_TRY_WRAP(base::makeDirs(mountPoint, 0755), "failed to create mount point");
  OAK_TRY(sudoStep({"mount", partition, mountPoint}, "failed to mount partition"));
  MountedFileSystem mounted(mountPoint, logger);

  logger.info("Copying rootfs content");
  OAK_TRY(sudoStep({"cp", "-a", rootfsPath + "/.", mountPoint + "/"}, "failed to copy rootfs"));
  // cp -a as root keeps every owner; only the top of the new file system is
  // handed to root. A recursive chown would strip setuid and setgid bits.
  if (auto r = base::runPrivileged({"chown", "root:root", mountPoint}, {.output = base::Output::PassThrough}); !r)
    logger.warn("Could not fix ownership: {}", r.error().message());
  auto loader = boot::installBootFiles(mountPoint, loopDevice, logger);
  if (!loader) return base::failWrap(loader.error(), "failed to setup minimal bootable system");
  if (*loader == boot::BootLoader::None) return base::fail("no boot loader could be installed");

  logger.info("Bootable disk image created successfully");
  return {};
}

}  // namespace oak::disk
