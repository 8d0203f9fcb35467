#pragma once
// The identity an image must not share between its machines.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stage/tree_writer.h"

namespace oak::system {

// A machine id recorded during the build (installing systemd makes one) would be
// the id of every machine made from the image, and with it their DHCP identity:
// /etc/machine-id is set to "uninitialized" so each machine makes its own on its
// first boot (which also lets first-boot units run); dbus's own copy goes.
base::Status resetMachineIdentity(const stage::TreeWriter& tree);

// The name /etc/hostname gets: the network stage's hostname, else the recipe's name
// made into a host name label (lower case; a run of other characters becomes one
// hyphen; at most 63 characters), else "localhost".
std::string imageHostName(const std::optional<std::string>& networkHostName, std::string_view recipeName);

// Whether /etc/resolv.conf holds the network stage's static name servers.
enum class ResolvConf { Keep, Reset };

// The base image carries the name and name server of the host that made it: the
// host name becomes `hostName`, and /etc/resolv.conf becomes what the image's own
// resolver expects: a link to systemd-resolved's stub file when the image has it,
// else the network stage's servers (Keep) or an empty file.
base::Status resetHostIdentity(const stage::TreeWriter& tree, const std::string& hostName, ResolvConf resolv);

}  // namespace oak::system
