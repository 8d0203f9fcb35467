#include "system/cloud_init.h"

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/runner.h"
#include "system/apt.h"
#include "system/systemd_units.h"

namespace oak::system {

using base::Status;

namespace {

// cloud-init's units across its versions (cloud-init.service became
// cloud-init-network.service; cloud-init-main.service is newer still).
constexpr const char* kCloudUnits[] = {"cloud-init-local.service", "cloud-init-main.service",
                                       "cloud-init-network.service", "cloud-init.service",
                                       "cloud-config.service",     "cloud-final.service"};

// What a run of cloud-init leaves: with any of it in the image, every machine made
// from it would take the build's instance for its own and skip its first boot.
constexpr const char* kInstanceState[] = {"/var/lib/cloud", "/var/log/cloud-init.log",
                                          "/var/log/cloud-init-output.log", "/run/cloud-init"};

// cloud-init itself, and what it runs on the machine but does not depend on:
// without ip it cannot read or rename the interfaces ("missing 'ip' and 'ifconfig'
// commands"). systemd-repart grows the root at boot (output.grow_root, on with this stage).
constexpr NeededProgram kCloudPrograms[] = {
    {"/usr/bin/cloud-init", "cloud-init"},
    {"/usr/bin/ip", "iproute2"},
    kSystemdRepart,
};

bool inTree(const stage::TreeWriter& tree, const char* path) {
  auto p = tree.resolve(path, base::FinalLink::Keep);
  return p && base::exists(*p);
}

}  // namespace

std::string cloudConfigText(const CloudInitOptions& o) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "datasource_list" << YAML::Value << YAML::Flow << o.datasources;
  out << YAML::Key << "ssh_pwauth" << YAML::Value << o.sshPwauth;
  // The platform's host name goes into /etc/hosts' 127.0.1.1 line, where the network
  // stage puts the recipe's; the other lines stay as the image has them.
  out << YAML::Key << "manage_etc_hosts" << YAML::Value << "localhost";
  // The image grows its root with systemd-repart and x-systemd.growfs whether or not
  // cloud-init runs: one owner, so cloud-init's own growing stays off.
  out << YAML::Key << "growpart" << YAML::Value << YAML::BeginMap << YAML::Key << "mode" << YAML::Value
      << YAML::DoubleQuoted << "off" << YAML::EndMap;
  out << YAML::Key << "resize_rootfs" << YAML::Value << false;
  out << YAML::Key << "system_info" << YAML::Value << YAML::BeginMap;
  if (o.defaultUser) {
    const auto& u = *o.defaultUser;
    out << YAML::Key << "default_user" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << u.name;
    if (!u.groups.empty()) out << YAML::Key << "groups" << YAML::Value << YAML::Flow << u.groups;
    if (!u.shell.empty()) out << YAML::Key << "shell" << YAML::Value << u.shell;
    if (!u.sudo.empty()) out << YAML::Key << "sudo" << YAML::Value << YAML::DoubleQuoted << u.sudo;
    out << YAML::Key << "lock_passwd" << YAML::Value << true;
    out << YAML::EndMap;
  }
  // The image's network runs on systemd-networkd; no other renderer is installed.
  out << YAML::Key << "network" << YAML::Value << YAML::BeginMap << YAML::Key << "renderers" << YAML::Value
      << YAML::Flow << std::vector<std::string>{"networkd"} << YAML::EndMap;
  out << YAML::EndMap;
  out << YAML::EndMap;
  return "# Written by oakrune's cloud-init stage.\n" + std::string(out.c_str()) + "\n";
}

Status runCloudInit(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing cloud-init stage");
  auto parsed = readCloudInitOptions(options);
  if (!parsed) return base::failWrap(parsed.error(), "invalid cloud-init options");
  const stage::TreeWriter& tree = ctx.tree;

  auto installed = installMissing(tree, kCloudPrograms, Clean::Yes);
  if (!installed) return base::failWrap(installed.error(), "failed to install cloud-init");
  if (!*installed) ctx.logger.info("cloud-init is already in the tree");
  if (!findUnit(tree, "systemd-networkd.service"))
    return base::fail("systemd-networkd.service is not in the tree: install systemd before the cloud-init stage");

  std::string names;
  for (const auto& d : parsed->datasources) names += (names.empty() ? "" : ", ") + d;
  ctx.logger.info("Writing {} (datasources: {})", kCloudConfigFile, names);
  OAK_TRY_WRAP(tree.makeDirs("/etc/cloud/cloud.cfg.d"), "failed to create /etc/cloud/cloud.cfg.d");
  OAK_TRY_WRAP(tree.writeFile(kCloudConfigFile, cloudConfigText(*parsed), {.mode = 0644}),
               fmt::format("failed to write {}", kCloudConfigFile));

  // cloud-init writes its network configuration for networkd, which must run.
  OAK_TRY(enableUnit(tree, "systemd-networkd.service"));
  for (const char* unit : kCloudUnits)
    if (findUnit(tree, unit)) OAK_TRY(enableUnit(tree, unit));

  std::vector<std::string> rm{"rm", "-rf", "--"};
  for (const char* path : kInstanceState)
    if (inTree(tree, path)) rm.push_back(path);
  if (rm.size() > 3) {
    ctx.logger.info("Removing cloud-init instance state");
    OAK_ASSIGN(auto command, tree.program(std::move(rm), base::Network::NotNeeded));
    OAK_TRY(base::runStep(command, "failed to remove cloud-init instance state"));
  }
  ctx.logger.info("cloud-init configuration completed successfully");
  return {};
}

namespace {

constexpr recipe::OptionRule kCloudInitOptions[] = {
    {"datasources", recipe::OptionKind::TextList, kCloudDatasources},
    {"default_user", recipe::OptionKind::Mapping},
    {"ssh_pwauth", recipe::OptionKind::Boolean},
};

// What the option rules cannot see: the default user's fields, by the reader's own
// rules, and a datasource list that names none.
std::vector<std::string> checkCloudInit(const recipe::Options& options) {
  std::vector<std::string> problems;
  if (auto it = options.find("default_user"); it != options.end())
    for (auto& p : cloudUserProblems(it->second)) problems.push_back("option default_user: " + p);
  if (auto it = options.find("datasources"); it != options.end())
    if (const recipe::List* list = it->second.asList(); list && list->empty())
      problems.push_back("option datasources: the list is empty");
  return problems;
}

// With cloud-init in the image the root grows to the platform's disk on boot,
// unless output.grow_root says otherwise.
void recordCloudInit(const stage::TreeWriter&, const recipe::Options&, stage::BuildFacts& record) { record.growRoot = true; }

}  // namespace

const stage::StageRow kCloudInitRow{"org.millrace.debian.cloud_init", &runCloudInit,
                             "cloud-init-completed", "cloud-init stage completed",
                             {kCloudInitOptions, &checkCloudInit}, stage::CacheRule::KeptInPrefix, &recordCloudInit};

}  // namespace oak::system
