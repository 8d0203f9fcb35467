#pragma once
// The network stage's options and the pure checks behind them (host names, IP
// addresses, OpenSSH public key lines), shared by the stages and validation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::system {

// Host name as RFC 1123 allows it, at most 64 characters (the kernel's limit).
base::Status checkHostName(std::string_view name);
// An IPv4 or IPv6 address without a prefix ("192.0.2.1", "2001:db8::1").
base::Status checkIpAddress(std::string_view text);
// An address with its prefix length ("192.0.2.10/24", "2001:db8::10/64").
base::Status checkIpAddressWithPrefix(std::string_view text);
// A network interface name (or a systemd.network glob such as "en*").
base::Status checkInterfaceName(std::string_view name);
// One authorized_keys line: "TYPE BASE64 [COMMENT]", TYPE one of ssh-ed25519,
// ssh-rsa, ecdsa-sha2-*, sk-*, the key data naming the same type; no line break.
base::Status checkSshPublicKey(std::string_view line);

struct StaticNetwork {
  std::string interface;  // empty: every Ethernet interface
  std::string address;    // with prefix
  std::string gateway;    // empty: none
  std::vector<std::string> dns;
};

struct NetworkOptions {
  std::optional<std::string> hostname;
  bool dhcp = true;
  std::optional<StaticNetwork> staticNetwork;
};

// Reads and checks the network stage's options. Errors name the option and why
// ("static.address: ..."); unknown options are errors, since a misspelt one
// would silently leave the machine unreachable.
base::Result<NetworkOptions> readNetworkOptions(const recipe::Map& options);
// Every problem that reader finds (it stops at the first), one line each, in order.
std::vector<std::string> networkProblems(const recipe::Map& options);

}  // namespace oak::system
