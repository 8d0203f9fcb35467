#include "system/systemd_units.h"

#include <set>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace oak::system {
namespace {

using base::Status;

constexpr const char* kUnitDirs[] = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};

struct InstallSection {
  std::vector<std::string> wantedBy, requiredBy, alias, also;
};

InstallSection parseInstall(std::string_view text) {
  InstallSection out;
  bool inInstall = false;
  for (const auto raw : base::splitLines(text)) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inInstall = line == "[Install]";
      continue;
    }
    if (!inInstall) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = base::trimSpace(line.substr(0, eq));
    auto values = base::splitFields(line.substr(eq + 1));
    std::vector<std::string>* into = key == "WantedBy"     ? &out.wantedBy
                                     : key == "RequiredBy" ? &out.requiredBy
                                     : key == "Alias"      ? &out.alias
                                     : key == "Also"       ? &out.also
                                                           : nullptr;
    if (into) into->insert(into->end(), values.begin(), values.end());
  }
  return out;
}

Status link(const stage::TreeWriter& tree, const std::string& unitPath, const std::string& dir, const std::string& name) {
  // Names come from the image's unit files: each must stay one element of its directory.
  if (!base::isSafeFileName(name)) return base::failf("unit name \"{}\" is not usable as a file name", name);
  OAK_TRY(tree.makeDirs(dir));
  return tree.symlink(unitPath, dir + "/" + name);
}

Status enable(const stage::TreeWriter& tree, const std::string& name, std::set<std::string>& done) {
  if (!done.insert(name).second) return {};
  const auto unitPath = findUnit(tree, name);
  if (!unitPath) return base::failf("unit {} not found in the tree", name);
  OAK_ASSIGN(const auto text, tree.read(*unitPath));
  if (!text) return base::failf("unit {} not found in the tree", name);
  const InstallSection install = parseInstall(*text);
  if (install.wantedBy.empty() && install.requiredBy.empty() && install.alias.empty() && install.also.empty())
    tree.logger().warn("Unit {} has no [Install] section: nothing to enable", name);
  const std::string etc = "/etc/systemd/system";
  for (const auto& t : install.wantedBy) OAK_TRY(link(tree, *unitPath, etc + "/" + t + ".wants", name));
  for (const auto& t : install.requiredBy) OAK_TRY(link(tree, *unitPath, etc + "/" + t + ".requires", name));
  for (const auto& a : install.alias)
    if (a != name) OAK_TRY(link(tree, *unitPath, etc, a));
  for (const auto& also : install.also) {
    if (!findUnit(tree, also)) {
      tree.logger().warn("Unit {} named by {} in Also= is not in the tree", also, name);
      continue;
    }
    OAK_TRY(enable(tree, also, done));
  }
  return {};
}

}  // namespace

std::optional<std::string> findUnit(const stage::TreeWriter& tree, const std::string& name) {
  if (!base::isSafeFileName(name)) return std::nullopt;
  for (const char* dir : kUnitDirs) {
    const std::string inTree = std::string(dir) + "/" + name;
    auto host = tree.resolve(inTree);
    if (host && base::exists(*host) && !base::isDirectory(*host)) return inTree;
  }
  return std::nullopt;
}

Status enableUnit(const stage::TreeWriter& tree, const std::string& name) {
  std::set<std::string> done;
  OAK_TRY_WRAP(enable(tree, name, done), fmt::format("failed to enable {}", name));
  tree.logger().info("Enabled unit {}", name);
  return {};
}

}  // namespace oak::system
