#include "system/network.h"

#include "base/files.h"
#include "base/strings.h"
#include "system/network_options.h"
#include "system/systemd_units.h"

namespace oak::system {

using base::Status;

namespace {

constexpr const char* kNetworkDir = "/etc/systemd/network";
constexpr const char* kDhcpFile = "/etc/systemd/network/80-oakrune-dhcp.network";
constexpr const char* kStaticFile = "/etc/systemd/network/80-oakrune-static.network";
constexpr const char* kDefaultHosts =
    "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n";

// The base image's /etc/hosts with its 127.0.1.1 line (Debian's place for the
// machine's own name) replaced or added; other lines stay as they were. localhost
// has its own lines: a 127.0.1.1 line (perhaps naming the build host) then goes.
std::string hostsWithName(const std::string& old, const std::string& name) {
  std::string entry = name == "localhost" ? "" : "127.0.1.1\t" + name;
  if (const size_t dot = name.find('.'); dot != std::string::npos) entry += "\t" + name.substr(0, dot);
  if (entry.empty()) {
    std::string out;
    for (const auto line : base::splitLines(old)) {
      const auto fields = base::splitFields(line);
      if (fields.empty() || fields[0] != "127.0.1.1") out.append(line).append("\n");
    }
    return out;
  }
  std::string out;
  bool placed = false;
  for (const auto line : base::splitLines(old)) {
    const auto fields = base::splitFields(line);
    if (!fields.empty() && fields[0] == "127.0.1.1") {
      if (!placed) out += entry + "\n";
      placed = true;
      continue;
    }
    out.append(line).append("\n");
    if (!placed && !fields.empty() && fields[0] == "127.0.0.1") {
      out += entry + "\n";
      placed = true;
    }
  }
  if (!placed) out += entry + "\n";
  return out;
}

}  // namespace

Status writeHostName(const stage::TreeWriter& tree, const std::string& name) {
  OAK_TRY_WRAP(tree.writeFile("/etc/hostname", name + "\n", {.mode = 0644}), "failed to write /etc/hostname");
  auto hosts = tree.read("/etc/hosts");
  if (!hosts) return base::failWrap(hosts.error(), "failed to read /etc/hosts");
  const std::string old = hosts->value_or(std::string(kDefaultHosts));
  OAK_TRY_WRAP(tree.writeFile("/etc/hosts", hostsWithName(old, name), {.mode = 0644}), "failed to write /etc/hosts");
  return {};
}

namespace {

std::string networkFile(const NetworkOptions& o) {
  if (!o.staticNetwork) return "[Match]\nType=ether\n\n[Network]\nDHCP=yes\n";
  const auto& s = *o.staticNetwork;
  std::string out = "[Match]\n";
  out += s.interface.empty() ? "Type=ether\n" : "Name=" + s.interface + "\n";
  out += "\n[Network]\nAddress=" + s.address + "\n";
  if (!s.gateway.empty()) out += "Gateway=" + s.gateway + "\n";
  for (const auto& d : s.dns) out += "DNS=" + d + "\n";
  return out;
}

// Without systemd-resolved nothing reads networkd's DNS= lines: the servers then
// go straight into /etc/resolv.conf (a link there is replaced, not followed).
Status writeResolvConf(const stage::TreeWriter& tree, const std::vector<std::string>& servers) {
  std::string text;
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  (void)tree.remove("/etc/resolv.conf");
  return tree.writeFile("/etc/resolv.conf", text, {.mode = 0644});
}

Status configure(stage::StageContext& ctx, const NetworkOptions& o) {
  const stage::TreeWriter& tree = ctx.tree;
  const bool network = o.dhcp || o.staticNetwork;
  // Everything the stage needs from the tree is looked up before the first write.
  if (network && !findUnit(tree, "systemd-networkd.service"))
    return base::fail("systemd-networkd.service is not in the tree: install systemd before the network stage");
  const bool resolved = findUnit(tree, "systemd-resolved.service").has_value();

  if (o.hostname) {
    ctx.logger.info("Setting host name: {}", *o.hostname);
    OAK_TRY(writeHostName(tree, *o.hostname));
  }
  if (!network) {
    ctx.logger.info("No DHCP and no static address: network configuration left as it is");
    return {};
  }
  if (o.staticNetwork) ctx.logger.info("Configuring a static address: {}", o.staticNetwork->address);
  else ctx.logger.info("Configuring DHCP on every Ethernet interface");
  OAK_TRY_WRAP(tree.makeDirs(kNetworkDir), "failed to create network configuration directory");
  const char* file = o.staticNetwork ? kStaticFile : kDhcpFile;
  // A rebuilt tree that switched between DHCP and static keeps only the new file.
  (void)tree.remove(o.staticNetwork ? kDhcpFile : kStaticFile);
  OAK_TRY_WRAP(tree.writeFile(file, networkFile(o), {.mode = 0644}), fmt::format("failed to write {}", file));
  OAK_TRY(enableUnit(tree, "systemd-networkd.service"));
  if (resolved) OAK_TRY(enableUnit(tree, "systemd-resolved.service"));
  else if (o.staticNetwork && !o.staticNetwork->dns.empty())
    OAK_TRY_WRAP(writeResolvConf(tree, o.staticNetwork->dns), "failed to write /etc/resolv.conf");
  return {};
}

}  // namespace

Status runNetwork(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing network stage");
  auto parsed = readNetworkOptions(options);
  if (!parsed) return base::failWrap(parsed.error(), "invalid network options");
  OAK_TRY_WRAP(configure(ctx, *parsed), "network configuration failed");
  ctx.logger.info("Network configuration completed successfully");
  return {};
}

namespace {
// The stage's own reader, which also refuses unknown keys: every problem it finds.
std::vector<std::string> checkNetwork(const recipe::Options& options) {
  std::vector<std::string> problems = networkProblems(options);
  for (auto& p : problems) p = "invalid network options: " + p;
  return problems;
}

// The host name and name servers the finished image keeps.
void recordNetwork(const stage::TreeWriter&, const recipe::Options& options, stage::BuildFacts& record) {
  auto read = readNetworkOptions(options);
  if (!read) return;
  if (read->hostname) record.hostName = read->hostname;
  if (read->staticNetwork && !read->staticNetwork->dns.empty()) record.staticDns = true;
}
}  // namespace

const stage::StageRow kNetworkRow{"org.millrace.debian.network", &runNetwork, "network-completed", "network stage completed",
                           {{}, &checkNetwork}, stage::CacheRule::KeptInPrefix, &recordNetwork};

}  // namespace oak::system
