#pragma once
// The network stage: host name, and systemd-networkd configuration (DHCP on every
// Ethernet interface, or one static address) enabled without systemd on the host.

#include "system/stage_context.h"

namespace oak::system {

base::Status runNetwork(StageContext& ctx, const recipe::Options& options);
extern const StageRow kNetworkRow;

}  // namespace oak::system
