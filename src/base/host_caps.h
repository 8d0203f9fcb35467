#pragma once
// What the host lets a build do, found once when the build starts: disk code asks
// these, never how privilege is had.

#include <string_view>

namespace oak::base {

struct HostCaps {
  bool loopDevices = false;  // loop devices can be attached and partitions mounted
};

// Whether /proc, as this mount table (/proc/self/mountinfo) shows it, has paths
// hidden under other mounts, as a container runtime masks /proc/kcore, /proc/keys,
// /proc/sys and others. The kernel then refuses a user namespace a fresh proc (it
// would reveal what the masks hide), so the sandbox shares this one instead.
// binfmt_misc, mounted on its own empty directory, hides nothing.
bool procIsMasked(std::string_view mountinfo);

}  // namespace oak::base
