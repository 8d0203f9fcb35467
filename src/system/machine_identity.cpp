/*
 * Clears what a tree took over from its build: the machine id, the host name and the resolver
 * file. The machine id reset stands alone; the host name is first chosen from the network stage's
 * name or the recipe's, then handed to the function that writes it and settles /etc/resolv.conf.
 * Writes go through the tree writer, and the first one that fails ends the function with an error.
 */
#include "system/machine_identity.h"

#include <sys/stat.h>

#include "system/network.h"
#include "system/systemd_units.h"

namespace oak::system {

namespace {

// The newline belongs to the value: it is compared with the whole content of the file.
constexpr std::string_view kUninitialized = "uninitialized\n";
constexpr size_t kMaxLabel = 63;
// Relative to /etc, where the link is placed, so it leads to /run of the running system.
constexpr const char* kStubResolvConf = "../run/systemd/resolve/stub-resolv.conf";

// A file of the tree's own at `inTree`, not a link: dbus's copy is removed only then.
bool isOwnFile(const stage::TreeWriter& tree, const char* inTree) {
  // Both the resolving and lstat leave a final link unfollowed; otherwise a link to a regular file
  // would pass for one.
  auto path = tree.resolve(inTree, base::FinalLink::Keep);
  struct stat st{};
  return path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Status resetMachineIdentity(const stage::TreeWriter& tree) {
  auto id = tree.read("/etc/machine-id");
  if (!id) return base::failWrap(id.error(), "failed to read /etc/machine-id");
  // With no file, the marker already there, or an empty file, there is no id to reset. The first
  // test must stay first, since the others read the content.
  if (!*id || **id == kUninitialized || (*id)->empty()) return {};
  OAK_TRY_WRAP(tree.writeFile("/etc/machine-id", kUninitialized, {.mode = 0444}), "failed to reset /etc/machine-id");
  // Debian links dbus's copy to /etc/machine-id; a file of its own would keep the old id.
  if (isOwnFile(tree, "/var/lib/dbus/machine-id"))
    OAK_TRY_WRAP(tree.remove("/var/lib/dbus/machine-id"), "failed to remove /var/lib/dbus/machine-id");
  tree.logger().info("Machine id made during the build reset: each machine makes its own on first boot");
  return {};
}

std::string imageHostName(const std::optional<std::string>& networkHostName, std::string_view recipeName) {
  if (networkHostName && !networkHostName->empty()) return *networkHostName;
  std::string label;
  for (char c : recipeName) {
    // Checked before a character is added, so the label ends at 63 at most; a hyphen left last by
    // the cut is stripped after the loop.
    if (label.size() == kMaxLabel) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // "My Image__v2!" becomes "my-image-v2": the second underscore adds nothing after a hyphen,
    // and the last hyphen is stripped. A name such as "__" leaves nothing and gives "localhost".
    if (kept) label += c;
    else if (!label.empty() && label.back() != '-') label += '-';
  }
  while (!label.empty() && label.back() == '-') label.pop_back();
  return label.empty() ? "localhost" : label;
}

base::Status resetHostIdentity(const stage::TreeWriter& tree, const std::string& hostName, ResolvConf resolv) {
  OAK_TRY(writeHostName(tree, hostName));
  // The unit's presence decides first: with systemd-resolved in the tree, `resolv` is not looked
  // at. Without it, Keep leaves the file untouched.
  if (findUnit(tree, "systemd-resolved.service")) {
    OAK_TRY_WRAP(tree.symlink(kStubResolvConf, "/etc/resolv.conf"), "failed to link /etc/resolv.conf");
  } else if (resolv == ResolvConf::Reset) {
    // A link left there would be followed by the write.
    OAK_TRY_WRAP(tree.remove("/etc/resolv.conf"), "failed to remove /etc/resolv.conf");
    OAK_TRY_WRAP(tree.writeFile("/etc/resolv.conf", "", {.mode = 0644}), "failed to empty /etc/resolv.conf");
  }
  tree.logger().info("Host name set to {}; the build host's name server removed from /etc/resolv.conf", hostName);
  return {};
}

}  // namespace oak::system
