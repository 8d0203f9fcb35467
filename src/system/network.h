#pragma once
// The network stage: host name, and systemd-networkd configuration (DHCP on every
// Ethernet interface, or one static address) enabled without systemd on the host.

#include "stage/stage_context.h"

namespace oak::system {

// /etc/hostname, and the 127.0.1.1 line of /etc/hosts (made when the image has none).
base::Status writeHostName(const stage::TreeWriter& tree, const std::string& name);

base::Status runNetwork(stage::StageContext& ctx, const recipe::Options& options);
extern const stage::StageRow kNetworkRow;

}  // namespace oak::system
