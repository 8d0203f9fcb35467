#include "base/privilege.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/owners.h"
#include "base/runner.h"
#include "base/spawn.h"
#include "base/strings.h"

namespace oak::base {
namespace {

// The namespace every privileged command of a run joins: the invoking user is root
// in it, its subordinate ids follow. unshare reads the ranges the same way each time.
const std::vector<std::string> kNamespaceArgs{"unshare", "--map-auto", "--map-root-user"};

// Whether this process runs in a user namespace that is not the first: a container's.
bool inContainer() {
  auto uids = readFile("/proc/self/uid_map");
  return uids && containerIds(*uids).has_value();
}

std::string invokingUser() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(::getuid());
}

Status requireSudo() {
  auto r = run(cmd("sudo", {"-n", "true"}, Output::Discard));
  if (r.ok()) return {};
  return failf("--privilege sudo needs sudo without a password, but \"sudo -n true\" failed ({}): "
               "use --privilege userns, or allow this user passwordless sudo",
               r.failure->message());
}

bool hasRange(const std::vector<std::string>& args) {
  auto r = run(cmd("getsubids", args, Output::CaptureStdout));
  return r.ok() && !trimSpace(r.output).empty();
}

// What a container must allow, named as its settings are.
constexpr const char* kContainerSettings =
    "its seccomp profile must permit unshare and clone of a user namespace (podman's default does; on Kubernetes "
    "seccompProfile RuntimeDefault where the runtime's profile does, else a Localhost profile that does), "
    "AppArmor must not refuse it (kernel.apparmor_restrict_unprivileged_userns=0 on the node), and the kernel "
    "setting user.max_user_namespaces must be above 0";

Status requireUserNamespace() {
  for (const char* mapper : {"newuidmap", "newgidmap"})
    if (!findExecutable(mapper))
      return failf("{} was not found: builds without sudo map the subordinate ids with it; install the package uidmap",
                   mapper);
  const std::string user = invokingUser();
  if (!hasRange({user}))
    return failf("no subordinate user ids for {0} in /etc/subuid: add a range, e.g. sudo usermod --add-subuids "
                 "100000-165535 --add-subgids 100000-165535 {0}",
                 user);
  if (!hasRange({"-g", user}))
    return failf("no subordinate group ids for {0} in /etc/subgid: add a range, e.g. sudo usermod --add-subuids "
                 "100000-165535 --add-subgids 100000-165535 {0}",
                 user);
  // In a container a refused unshare is the likely fault, and unshare with --map-auto
  // waits for ever on its mapping helper when the call is refused: ask the plain call first.
  if (inContainer()) {
    auto plain = run(cmd(kNamespaceArgs.front(), {"--user", "true"}, Output::CaptureCombined));
    if (!plain.ok()) {
      const std::string said = trimSpace(plain.output);
      return failf("user namespaces are not allowed in this container ({}): {}",
                   said.empty() ? plain.failure->message() : said, kContainerSettings);
    }
  }
  std::vector<std::string> probe(kNamespaceArgs.begin() + 1, kNamespaceArgs.end());
  probe.push_back("true");
  auto r = run(cmd(kNamespaceArgs.front(), probe, Output::CaptureCombined));
  if (r.ok()) return {};
  const std::string said = trimSpace(r.output);
  const std::string why = said.empty() ? r.failure->message() : said;
  if (said.find("newuidmap") != std::string::npos || said.find("newgidmap") != std::string::npos)
    return failf("the subordinate ids of {} could not be mapped: {}", user, why);
  if (inContainer()) return failf("user namespaces are not allowed in this container ({}): {}", why, kContainerSettings);
  return failf("user namespaces are refused here ({}): the kernel setting user.max_user_namespaces allows them, "
               "or, in a container, its seccomp profile (it must permit unshare and clone of a user namespace)",
               why);
}

}  // namespace

std::optional<unsigned long> containerIds(std::string_view map) {
  unsigned long next = 0;
  bool any = false;
  while (!map.empty()) {
    const size_t end = std::min(map.find('\n'), map.size());
    const std::string line = trimSpace(map.substr(0, end));
    map.remove_prefix(std::min(end + 1, map.size()));
    if (line.empty()) continue;
    unsigned long inside = 0, outside = 0, count = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%lu %lu %lu %c", &inside, &outside, &count, &extra) != 3) return std::nullopt;
    if (inside == 0 && outside == 0 && count == 4294967295UL) return std::nullopt;  // the first namespace
    if (inside != next || count == 0) return std::nullopt;
    next += count;
    any = true;
  }
  if (!any) return std::nullopt;
  return next;
}

std::string_view privilegeName(PrivilegeMode mode) { return mode == PrivilegeMode::Sudo ? "sudo" : "userns"; }

PrivilegedSeam PrivilegedSeam::inNamespace(int holder) const {
  PrivilegedSeam seam = *this;
  seam.holder_ = holder;
  return seam;
}

std::string_view PrivilegedSeam::word() const {
  return privilegeName(holder_ > 0 ? PrivilegeMode::UserNamespace : PrivilegeMode::Sudo);
}

std::vector<std::string> PrivilegedSeam::argv(std::vector<std::string> argv) const {
  std::vector<std::string> full;
  if (holder_ > 0)
    full = {"nsenter", "--target", std::to_string(holder_), "--user", "--"};
  else
    full = {"sudo"};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

size_t PrivilegedSeam::programAt(const std::vector<std::string>& args) const {
  if (holder_ <= 0) return 0;
  const auto dashes = std::find(args.begin(), args.end(), "--");
  return dashes == args.end() ? args.size() : static_cast<size_t>(dashes - args.begin()) + 1;
}

Result<PrivilegeMode> choosePrivilege(std::string_view requested, std::string_view fallback) {
  std::string word(requested);
  std::string_view source = "--privilege";
  if (word.empty()) {
    if (!fallback.empty()) {
      word = fallback;
      source = "OAKRUNE_PRIVILEGE";
    } else {
      word = "auto";
    }
  }
  if (word == "sudo") {
    OAK_TRY(requireSudo());
    return PrivilegeMode::Sudo;
  }
  if (word == "userns") {
    OAK_TRY(requireUserNamespace());
    return PrivilegeMode::UserNamespace;
  }
  if (word != "auto") return failf("invalid {} \"{}\": want auto, sudo or userns", source, word);
  // A container's root may have sudo, but not the mounts, loop devices and namespaces
  // the sudo path needs: in a container auto is userns.
  if (!inContainer() && run(cmd("sudo", {"-n", "true"}, Output::Discard)).ok()) return PrivilegeMode::Sudo;
  OAK_TRY(requireUserNamespace());
  return PrivilegeMode::UserNamespace;
}

Result<PrivilegeSession> PrivilegeSession::start(PrivilegeMode mode) {
  if (mode == PrivilegeMode::Sudo) return PrivilegeSession(mode, -1, -1);

  // `cat` echoes a line once unshare has written the maps and started it; after that
  // it waits on a pipe only this process holds, so it ends when the tool does.
  PrivilegeSession session(mode, -1, -1);  // owns the holder's input and the child from here on
  std::vector<std::string> argv = kNamespaceArgs;
  argv.push_back("cat");
  OAK_ASSIGN(const bool ready, startEchoHolder(std::move(argv), session.feed_, session.pid_));
  if (!ready) return fail("the user namespace did not start");
  return session;
}

PrivilegedSeam PrivilegeSession::joined(const PrivilegedSeam& seam) const {
  return seam.inNamespace(mode_ == PrivilegeMode::UserNamespace ? pid_ : -1);
}

PrivilegeSession::PrivilegeSession(PrivilegeSession&& other) noexcept
    : mode_(other.mode_), pid_(std::exchange(other.pid_, -1)), feed_(std::exchange(other.feed_, -1)) {}

PrivilegeSession::~PrivilegeSession() {
  // End of input is the holder's signal to end.
  if (feed_ >= 0) ::close(feed_);
  if (pid_ <= 0) return;
  // A holder ends as soon as its input closes; one that never got as far as reading it
  // (an unshare that hung) is ended after a grace, so the tool's exit never waits on it.
  int status = 0;
  for (int i = 0; i < 40; ++i) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace oak::base
