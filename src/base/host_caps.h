#pragma once
// What the host lets a build do, found once when the build starts: disk code asks
// these, never how privilege is had.

namespace oak::base {

struct HostCaps {
  bool loopDevices = false;  // loop devices can be attached and partitions mounted
};

}  // namespace oak::base
