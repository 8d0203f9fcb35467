#pragma once
// Owners of the host resources a disk image holds while it is made: each releases
// its resource when it goes out of scope, on every way out, interrupted or not.

#include <string>

#include "base/logger.h"

namespace oak::disk {

// An attached loop device; released with `partx -d` then `losetup -d`.
class LoopAttachment {
 public:
  LoopAttachment(std::string device, const base::Logger& logger) : device_(std::move(device)), logger_(logger) {}
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;
  ~LoopAttachment();

  const std::string& device() const { return device_; }

 private:
  std::string device_;
  const base::Logger& logger_;
};

// A mounted file system; released with `umount`.
class MountedFileSystem {
 public:
  MountedFileSystem(std::string mountPoint, const base::Logger& logger)
      : mountPoint_(std::move(mountPoint)), logger_(logger) {}
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem();

 private:
  std::string mountPoint_;
  const base::Logger& logger_;
};

}  // namespace oak::disk
