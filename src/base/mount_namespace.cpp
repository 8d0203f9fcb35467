#include "base/mount_namespace.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/privilege.h"
#include "base/proc_stat.h"
#include "base/spawn.h"

namespace oak::base {
namespace {

// The process of `tree` (the started one and its descendants) that runs cat and
// belongs to this user: the holder, once setpriv has handed it over.
int findHolder(pid_t started) {
  auto stat = readProcStat(started);
  if (!stat) return -1;
  for (const auto& p : processTree(started, stat->start, listProcesses())) {
    if (p.comm != "cat" || p.gone()) continue;
    struct stat st{};
    if (::stat(fmt::format("/proc/{}", p.pid).c_str(), &st) == 0 && st.st_uid == ::getuid()) return p.pid;
  }
  return -1;
}

}  // namespace

Result<MountNamespace> MountNamespace::start(const PrivilegedSeam& seam) {
  MountNamespace ns(-1, -1);  // owns the holder's input and the child from here on
  OAK_ASSIGN(const bool ready,
             startEchoHolder(seam.argv({"unshare", "--mount", "--propagation", "private", "setpriv",
                                             fmt::format("--reuid={}", ::getuid()),
                                             fmt::format("--regid={}", ::getgid()), "--clear-groups", "cat"}),
                             ns.feed_, ns.child_));
  // cat echoed the line once unshare had made the namespace and setpriv started it.
  if (ready) ns.holder_ = findHolder(ns.child_);
  if (!ready || ns.holder_ <= 0) return fail("failed to make a private mount namespace: its holder did not start");
  return ns;
}

MountNamespace::MountNamespace(MountNamespace&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      feed_(std::exchange(other.feed_, -1)),
      holder_(std::exchange(other.holder_, -1)) {}

MountNamespace::~MountNamespace() {
  // End of input ends the holder, and with its last process the namespace and its mounts.
  if (feed_ >= 0) ::close(feed_);
  if (child_ <= 0) return;
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t r = ::waitpid(child_, &status, WNOHANG);
    if (r == child_ || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A holder that never read its input: sudo passes the signal on to it.
  ::kill(child_, SIGTERM);
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string MountNamespace::view(const std::string& path) const {
  return fmt::format("/proc/{}/root{}{}", holder_, path.starts_with('/') ? "" : "/", path);
}

std::string MountNamespace::local(const std::string& viewed) const {
  const std::string prefix = fmt::format("/proc/{}/root", holder_);
  if (viewed.starts_with(prefix + "/")) return viewed.substr(prefix.size());
  return viewed;
}

std::vector<std::string> MountNamespace::inside(std::vector<std::string> argv) const {
  std::vector<std::string> full{"nsenter", "--target", std::to_string(holder_), "--mount", "--"};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

}  // namespace oak::base
