#include "system/machine_identity.h"

#include <sys/stat.h>

namespace oak::system {

namespace {

constexpr std::string_view kUninitialized = "uninitialized\n";

// A file of the tree's own at `inTree`, not a link: dbus's copy is removed only then.
bool isOwnFile(const TreeWriter& tree, const char* inTree) {
  auto path = tree.resolve(inTree, base::FinalLink::Keep);
  struct stat st{};
  return path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Status resetMachineIdentity(const TreeWriter& tree) {
  auto id = tree.read("/etc/machine-id");
  if (!id) return base::failWrap(id.error(), "failed to read /etc/machine-id");
  if (!*id || **id == kUninitialized || (*id)->empty()) return {};
  OAK_TRY_WRAP(tree.writeFile("/etc/machine-id", kUninitialized, {.mode = 0444}), "failed to reset /etc/machine-id");
  // Debian links dbus's copy to /etc/machine-id; a file of its own would keep the old id.
  if (isOwnFile(tree, "/var/lib/dbus/machine-id"))
    OAK_TRY_WRAP(tree.remove("/var/lib/dbus/machine-id"), "failed to remove /var/lib/dbus/machine-id");
  tree.logger().info("Machine id made during the build reset: each machine makes its own on first boot");
  return {};
}

}  // namespace oak::system
