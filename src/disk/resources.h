#pragma once
// Owners of the host resources a disk image holds while it is made: each releases
// its resource when it goes out of scope, on every way out, interrupted or not.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/mount_namespace.h"
#include "base/runner.h"
#include "base/work_layout.h"

namespace oak::disk {

// Told of each loop device ("loop", the device) and mount ("mount", the mount point)
// once it is held and once it was released, so that a later build can release what a
// killed one still held. The build's work directory; each owner below is given it.
class HoldJournal {
 public:
  virtual ~HoldJournal() = default;
  virtual void held(std::string_view kind, const std::string& what) = 0;
  virtual void released(std::string_view kind, const std::string& what) = 0;
};

// The loop devices attached to `image`, as `losetup -j` lists them (also after an interrupt).
base::Result<std::vector<std::string>> devicesOf(const base::PrivilegedSeam& seam, const std::string& image);
// Detaches every loop device still attached to `image` (also after an interrupt),
// logging each with `why`; devices attached to other files are never touched. Gives
// the devices that still list the image once the kernel had its time to tear them
// down: held open by some other process (none, as a rule).
base::Result<std::vector<std::string>> detachAllFrom(const base::PrivilegedSeam& seam, const std::string& image, std::string_view why,
                                                     const base::Logger& logger);
// The devices of `losetup -j` output ("/dev/loop3: []: (IMAGE)" lines).
std::vector<std::string> parseLoopDevices(std::string_view losetupOutput);

// An attached loop device of `image`; released with `partx -d` then `losetup -d`, and
// held until the kernel has torn it down (no device lists the image any more), so that
// whoever takes the image next finds it free.
class LoopAttachment {
 public:
  // `journal` (none: nullptr) is told of the device while it is held.
  LoopAttachment(const base::PrivilegedSeam& seam, std::string device, std::string image, const base::Logger& logger, HoldJournal* journal);
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;
  ~LoopAttachment();

  const std::string& device() const { return device_; }

 private:
  const base::PrivilegedSeam& seam_;
  std::string device_;
  std::string image_;
  const base::Logger& logger_;
  HoldJournal* journal_;
};

// A mounted file system; released with `umount`, inside `ns` when it was mounted there.
class MountedFileSystem {
 public:
  MountedFileSystem(const base::PrivilegedSeam& seam, std::string mountPoint, const base::Logger& logger, const base::MountNamespace* ns,
                    HoldJournal* journal);
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem();

 private:
  const base::PrivilegedSeam& seam_;
  std::string mountPoint_;
  const base::Logger& logger_;
  const base::MountNamespace* ns_;
  HoldJournal* journal_;
};

// The tree seen through an overlay mount whose upper layer takes every write: the boot
// files go there and mkfs.ext4 -d reads the merged tree, so the tree itself stays as
// the stages left it (and as the stage cache knows it). Mounted in a mount namespace
// of its own, seen by no other process; unmounted, and its layer removed, when it goes.
class TreeOverlay {
 public:
  // Fails, with nothing left mounted, where no overlay can be had: no overlayfs, or a
  // path its mount options cannot name.
  static base::Result<std::unique_ptr<TreeOverlay>> mount(const base::PrivilegedSeam& seam, const std::string& tree,
                                                          const base::WorkLayout& work, const base::Logger& logger);
  TreeOverlay(const TreeOverlay&) = delete;
  TreeOverlay& operator=(const TreeOverlay&) = delete;
  ~TreeOverlay();

  // The merged tree, as the host reaches it.
  const std::string& root() const { return view_; }

 private:
  TreeOverlay(const base::PrivilegedSeam& seam, base::MountNamespace ns, std::string layers, std::string mountPoint,
              const base::Logger& logger);
  const base::PrivilegedSeam& seam_;
  base::MountNamespace ns_;
  std::string layers_;      // the upper layer and overlayfs's own directory
  std::string mountPoint_;  // where the namespace mounts it
  std::string view_;
  const base::Logger& logger_;
  bool mounted_ = false;
};

}  // namespace oak::disk
