// The bootable disk image: a raw file, partitioned and formatted through a loop
// device, filled with a copy of the root file system.
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "builder/builder.h"
#include "builder/disk_resources.h"

namespace oak::builder {

using base::Status;

namespace {

Status sudoStep(std::vector<std::string> argv, std::string_view context) {
  auto r = base::run(base::sudo(std::move(argv)));
  if (!r.ok()) return base::failWrap(*r.failure, context);
  return {};
}

}  // namespace

Status Builder::createBootableImage(const std::string& rootfsPath, const std::string& outputPath) {
  logger_.info("Creating bootable disk image");
  OAK_TRY_WRAP(createRawImage(outputPath, kBootableImageSize), "failed to create raw image");

  auto attach = base::run(base::sudo({"losetup", "--find", "--show", outputPath}, base::Output::CaptureStdout));
  if (!attach.ok()) return base::failWrap(*attach.failure, "failed to set up loop device");
  loopDevice_ = base::trimSpace(attach.output);
  // Without a device name every later command would act on nothing (or on "p1").
  if (loopDevice_.empty()) return base::fail("failed to set up loop device: losetup printed no device");
  logger_.info("Loop device: {}", loopDevice_);
  // Declared before the mount owner, so it is released after the unmount.
  LoopAttachment loop(loopDevice_, logger_);

  OAK_TRY(sudoStep({"parted", loopDevice_, "mklabel", "gpt"}, "failed to create partition table"));
  OAK_TRY(sudoStep({"parted", loopDevice_, "mkpart", "primary", "ext4", "1MiB", "100%"}, "failed to create partition"));
  // GRUB for PC BIOS on GPT embeds its core image in a BIOS boot partition; the
  // gap before 1 MiB holds it, and numbering it 2 keeps the root partition at p1.
  if (base::findExecutable("grub-install")) {
    OAK_TRY(sudoStep({"parted", loopDevice_, "mkpart", "bios", "34s", "2047s"}, "failed to create BIOS boot partition"));
    OAK_TRY(sudoStep({"parted", loopDevice_, "set", "2", "bios_grub", "on"}, "failed to mark BIOS boot partition"));
  }
  const std::string partition = loopDevice_ + "p1";
  logger_.info("Partition device: {}", partition);
  OAK_TRY(sudoStep({"mkfs.ext4", partition}, "failed to format partition"));

  const std::string mountPoint = base::joinPath(workDir_, "mount");
  OAK_TRY_WRAP(base::makeDirs(mountPoint, 0755), "failed to create mount point");
  OAK_TRY(sudoStep({"mount", partition, mountPoint}, "failed to mount partition"));
  MountedFileSystem mounted(mountPoint, logger_);

  logger_.info("Copying rootfs content");
  OAK_TRY(sudoStep({"cp", "-a", rootfsPath + "/.", mountPoint + "/"}, "failed to copy rootfs"));
  // cp -a as root keeps every owner; only the top of the new file system is
  // handed to root. A recursive chown would strip setuid and setgid bits.
  if (auto r = base::run(base::sudo({"chown", "root:root", mountPoint})); !r.ok())
    logger_.warn("Could not fix ownership: {}", r.failure->message());
  if (auto st = setupMinimalBootableSystem(mountPoint); !st)
    logger_.warn("Failed to setup minimal bootable system: {}", st.error().message());

  logger_.info("Bootable disk image created successfully");
  return {};
}

}  // namespace oak::builder
