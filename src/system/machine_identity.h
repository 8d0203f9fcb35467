#pragma once
// The identity an image must not share between its machines.

#include "base/error.h"
#include "system/tree_writer.h"

namespace oak::system {

// A machine id recorded during the build (installing systemd makes one) would be
// the id of every machine made from the image, and with it their DHCP identity:
// /etc/machine-id is set to "uninitialized" so each machine makes its own on its
// first boot (which also lets first-boot units run); dbus's own copy goes.
base::Status resetMachineIdentity(const TreeWriter& tree);

}  // namespace oak::system
