#include "system/ssh_access.h"

#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "system/systemd_units.h"

namespace oak::system {

using base::Status;

namespace {

constexpr const char* kKeygenUnit = "oakrune-ssh-keygen.service";
// Without the default dependencies (which order a service after basic.target, and so
// after every socket) it can run before ssh.socket listens: the keys are there before
// any sshd starts, from the socket (either Accept mode) or as ssh.service, with no
// ordering cycle. What the defaults would give and it still needs is named here.
constexpr const char* kKeygenUnitText = R"([Unit]
Description=Generate the SSH host keys this machine lacks
DefaultDependencies=no
RequiresMountsFor=/etc/ssh
After=local-fs.target
Before=ssh.socket ssh.service sshd.service shutdown.target
Conflicts=shutdown.target
ConditionPathIsReadWrite=/etc/ssh

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/bin/ssh-keygen -A

[Install]
WantedBy=multi-user.target ssh.service sshd@.service ssh.socket
)";

bool sudoersName(const std::string& name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// sudo skips files in sudoers.d whose names hold a dot.
std::string sudoersFile(std::string name) {
  for (char& c : name)
    if (c == '.') c = '_';
  return "/etc/sudoers.d/oakrune-" + name;
}

bool parseId(std::string_view text, unsigned& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

Status installAuthorizedKeys(const stage::TreeWriter& tree, const std::string& name, const std::vector<std::string>& keys) {
  OAK_ASSIGN(TreeAccount account, lookupAccount(tree, name));
  const std::string sshDir = account.home + "/.ssh";
  const std::string keysFile = sshDir + "/authorized_keys";
  // The home is the account's own (0700), so the tool cannot look inside it to
  // resolve links: a link at either name is removed first (rm -f leaves a real
  // directory alone), so no write below can follow one.
  (void)tree.remove(sshDir);
  (void)tree.remove(keysFile);
  OAK_TRY(tree.makeDirs(sshDir, 0700));
  OAK_TRY(tree.chmod(sshDir, 0700));
  std::string content;
  for (const auto& key : keys) content += base::trimSpace(key) + "\n";
  OAK_TRY(tree.writeFile(keysFile, content, {.mode = 0600}));
  OAK_TRY(tree.chown(sshDir, account.uid, account.gid));
  OAK_TRY(tree.chown(keysFile, account.uid, account.gid));
  tree.logger().info("Installed {} SSH authorized key(s) for {}", keys.size(), name);
  return {};
}

Status installSudoRule(const stage::TreeWriter& tree, const std::string& name) {
  const std::string file = sudoersFile(name);
  OAK_TRY(tree.makeDirs("/etc/sudoers.d", 0755));
  OAK_TRY(tree.writeFile(file, fmt::format("# Written by oakrune: {0} may run every command without a password.\n"
                                           "{0} ALL=(ALL:ALL) NOPASSWD: ALL\n", name),
                         {.mode = 0440}));
  auto visudo = tree.resolve("/usr/sbin/visudo");
  if (!visudo || !base::exists(*visudo)) {
    tree.logger().warn("The tree has no visudo: {} is not checked (install sudo before the users stage)", file);
    return {};
  }
  OAK_ASSIGN(auto check, tree.program({"visudo", "-cf", file}, base::Network::NotNeeded, base::Output::CaptureCombined));
  if (auto checked = base::runStep(check, fmt::format("visudo refused {}", file)); !checked) {
    (void)tree.remove(file);  // a broken rule would lock every sudo user out
    std::string text = checked.error().message();
    for (char& c : text)
      if (c == '\n') c = ' ';
    return base::fail(std::move(text));
  }
  tree.logger().info("User {} may use sudo without a password ({})", name, file);
  return {};
}

base::Result<bool> runsKeygenOnEveryBoot(const stage::TreeWriter& tree, const std::string& unit) {
  const auto path = findUnit(tree, unit);
  if (!path) return false;
  OAK_ASSIGN(const auto text, tree.read(*path));
  // Debian's own unit runs only on a first boot, which a tree whose machine-id
  // was made at build time never has.
  return text && text->find("ssh-keygen -A") != std::string::npos &&
         text->find("ConditionFirstBoot") == std::string::npos;
}

}  // namespace

std::optional<std::vector<std::string_view>> passwdFields(std::string_view passwd, std::string_view name) {
  for (const auto line : base::splitLines(passwd)) {
    std::vector<std::string_view> f;
    for (size_t s = 0;;) {
      const size_t c = line.find(':', s);
      f.push_back(line.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    if (f.size() >= 7 && f[0] == name) return f;  // a shorter line is no account
  }
  return std::nullopt;
}

base::Result<TreeAccount> lookupAccount(const stage::TreeWriter& tree, const std::string& name) {
  auto text = tree.read("/etc/passwd");
  if (!text) return base::failWrap(text.error(), "failed to read the tree's /etc/passwd");
  if (!*text) return base::fail("failed to read the tree's /etc/passwd: no such file: /etc/passwd");
  const auto f = passwdFields(**text, name);
  if (!f) return base::failf("user {} not found in the tree's /etc/passwd", name);
  unsigned uid = 0, gid = 0;
  if (!parseId((*f)[2], uid) || !parseId((*f)[3], gid) || (*f)[5].empty() || (*f)[5][0] != '/')
    return base::failf("the tree's /etc/passwd has a malformed entry for {}", name);
  return TreeAccount{.uid = uid, .gid = gid, .home = std::string((*f)[5])};
}

Status checkAccess(const std::string& name, const User& user) {
  if (user.sudoNoPasswd && !sudoersName(name))
    return base::failf("user {}: sudo_nopasswd needs a name of lower-case letters, digits, '_', '-' and '.', "
                       "starting with a letter or '_'",
                       name);
  return {};
}

Status applyAccess(const stage::TreeWriter& tree, const std::string& name, const User& user) {
  if (!user.sshAuthorizedKeys.empty())
    OAK_TRY_WRAP(installAuthorizedKeys(tree, name, user.sshAuthorizedKeys), "failed to install SSH keys");
  if (user.sudoNoPasswd) OAK_TRY_WRAP(installSudoRule(tree, name), "failed to install the sudo rule");
  if (user.password.empty() && !user.sshAuthorizedKeys.empty())
    tree.logger().info("User {} has no password: password logins stay locked, SSH keys only", name);
  return {};
}

Status removeHostKeys(const stage::TreeWriter& tree) {
  auto exists = [&](const char* inTree) {
    auto p = tree.resolve(inTree);
    return p && base::exists(*p);
  };
  if (!exists("/var/lib/dpkg/info/openssh-server.list") && !exists("/usr/sbin/sshd")) return {};
  OAK_ASSIGN(std::string sshDir, tree.resolve("/etc/ssh"));
  std::vector<std::string> keys;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sshDir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("ssh_host_")) keys.push_back(n);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(base::systemError("open", sshDir, ec.value()));
  for (const auto& k : keys) OAK_TRY_WRAP(tree.remove("/etc/ssh/" + k), "failed to remove SSH host key");
  if (!keys.empty()) tree.logger().info("Removed {} SSH host key file(s) made during the build", keys.size());

  OAK_ASSIGN(const bool ownKeygen, runsKeygenOnEveryBoot(tree, "sshd-keygen.service"));
  if (ownKeygen) return {};
  OAK_ASSIGN(const bool sshKeygen, runsKeygenOnEveryBoot(tree, "ssh.service"));
  if (sshKeygen) return {};
  const std::string unit = std::string("/etc/systemd/system/") + kKeygenUnit;
  OAK_TRY_WRAP(tree.makeDirs("/etc/systemd/system"), "failed to create systemd unit directory");
  OAK_TRY_WRAP(tree.writeFile(unit, kKeygenUnitText, {.mode = 0644}), fmt::format("failed to write {}", unit));
  OAK_TRY(enableUnit(tree, kKeygenUnit));
  return {};
}

}  // namespace oak::system
