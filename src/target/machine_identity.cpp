#include "target/machine_identity.h"

#include <sys/stat.h>

#include "base/files.h"

namespace oak::target {

namespace {

constexpr std::string_view kUninitialized = "uninitialized\n";

// What the file at `inTree` holds when it is a regular file of the tree; absent otherwise.
std::optional<std::string> regularFileText(const TreeWriter& tree, const char* inTree) {
  auto path = tree.resolve(inTree, base::FinalLink::Keep);
  struct stat st{};
  if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::readFile(*path);
  return text ? std::optional(*text) : std::optional<std::string>("");
}

}  // namespace

base::Status resetMachineIdentity(const TreeWriter& tree) {
  auto id = regularFileText(tree, "/etc/machine-id");
  if (!id || *id == kUninitialized || id->empty()) return {};
  OAK_TRY_WRAP(tree.writeFile("/etc/machine-id", kUninitialized, {.mode = 0444}), "failed to reset /etc/machine-id");
  // Debian links dbus's copy to /etc/machine-id; a file of its own would keep the old id.
  if (regularFileText(tree, "/var/lib/dbus/machine-id"))
    OAK_TRY_WRAP(tree.remove("/var/lib/dbus/machine-id"), "failed to remove /var/lib/dbus/machine-id");
  tree.logger().info("Machine id made during the build reset: each machine makes its own on first boot");
  return {};
}

}  // namespace oak::target
