#pragma once
// A private mount namespace held for the mounted steps of a sudo build: what is
// mounted in it is seen nowhere else (a rootless podman starting meanwhile copies no
// mount of the image), and it ends, with its mounts, when the holder does.

#include <string>
#include <vector>

#include "base/error.h"

namespace oak::base {

class PrivilegedSeam;  // base/runner.h

// The holder is `sudo unshare --mount --propagation private setpriv ... cat`, run as
// the invoking user inside the namespace, so the tool (that user) and root alike
// reach its view through /proc/HOLDER/root. It reads a pipe only the tool holds:
// when the tool ends, by any signal too, the holder, the namespace and its mounts go.
class MountNamespace {
 public:
  static Result<MountNamespace> start(const PrivilegedSeam& seam);
  MountNamespace(MountNamespace&& other) noexcept;
  MountNamespace& operator=(MountNamespace&&) = delete;
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;
  ~MountNamespace();

  // `path` as the namespace sees it, reachable from the host: /proc/HOLDER/root/PATH.
  std::string view(const std::string& path) const;
  // The namespace's own path of a view() path (other paths as they are).
  std::string local(const std::string& viewed) const;
  // ARGV run inside the namespace (for mount, umount and programs that look up
  // mounts themselves): "nsenter --target HOLDER --mount -- ARGV", to run privileged.
  std::vector<std::string> inside(std::vector<std::string> argv) const;
  int holder() const { return holder_; }

 private:
  MountNamespace(int child, int feed) : child_(child), feed_(feed) {}
  int child_ = -1;   // the process started (sudo)
  int feed_ = -1;    // the write end of the holder's standard input
  int holder_ = -1;  // the process in the namespace
};

}  // namespace oak::base
