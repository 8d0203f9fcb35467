#include "disk/resources.h"

#include "base/runner.h"

namespace oak::disk {
namespace {

// Release commands must run even after an interrupt, and their results are
// deliberately ignored: there is nothing better to do on the way out.
void release(std::vector<std::string> argv) {
  (void)base::runPrivileged(std::move(argv), {.onInterrupt = base::OnInterrupt::RunAnyway});
}

}  // namespace

LoopAttachment::~LoopAttachment() {
  logger_.info("Cleaning up loop device: {}", device_);
  // losetup -d leaves the partition nodes parted made; partx removes them first.
  release({"partx", "-d", device_});
  release({"losetup", "-d", device_});
}

MountedFileSystem::~MountedFileSystem() {
  logger_.info("Unmounting {}", mountPoint_);
  release({"umount", mountPoint_});
}

}  // namespace oak::disk
