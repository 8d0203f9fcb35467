#pragma once
// The cloud-init stage's options, read and checked the same way by the stage and by
// validation: datasources from cloud-init's own list, and a default user whose texts
// cannot break the configuration file they go into.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::system {

// The datasource names cloud-init knows (the values its datasource_list takes).
inline constexpr std::array<std::string_view, 30> kCloudDatasources{
    "NoCloud",  "ConfigDrive", "OpenStack", "Ec2",        "GCE",        "Azure",   "AliYun",   "AltCloud",
    "Akamai",   "CloudSigma",  "CloudStack", "DigitalOcean", "Exoscale", "Hetzner", "IBMCloud", "LXD",
    "MAAS",     "NWCS",        "OpenNebula", "Oracle",     "OVF",        "RbxCloud", "Scaleway", "SmartOS",
    "UpCloud",  "VMware",      "Vultr",     "WSL",        "CloudCIX",   "None"};
// The datasources searched when the recipe names none.
std::vector<std::string> defaultCloudDatasources();

struct CloudUser {
  std::string name;
  std::vector<std::string> groups;  // empty: cloud-init's own default groups
  std::string shell;                // empty: cloud-init's default
  std::string sudo;                 // a sudoers rule; empty: cloud-init's default
};

struct CloudInitOptions {
  std::vector<std::string> datasources;
  std::optional<CloudUser> defaultUser;
  bool sshPwauth = false;
};

// The problems of a default_user value (a mapping), one per line, each naming the
// field ("default_user.name: ..."); a value that is no mapping is left to the kind check.
std::vector<std::string> cloudUserProblems(const recipe::Value& defaultUser);

// Reads and checks the options; the first problem is the error.
base::Result<CloudInitOptions> readCloudInitOptions(const recipe::Map& options);

}  // namespace oak::system
