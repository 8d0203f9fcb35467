/*
 * Turns a SpawnSpec into one posix_spawn call: the streams become file actions, the group and
 * signal choices become attributes, and argv becomes a null-terminated pointer array.
 * startEchoHolder builds on spawn with two pipes, one that keeps the child waiting and one that
 * carries its echo back as proof that it runs.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/owners.h"
#include "base/runner.h"

extern char** environ;

namespace oak::base {
namespace {

// Not copyable, since two owners would destroy the same actions object.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The child performs these actions in the order they were added, so with err = Stream::from(1) its
// stderr follows the stdout already set up.
void addStream(FileActions& fa, int target, const Stream& stream) {
  switch (stream.kind) {
    case Stream::Kind::Inherit:
      break;
    case Stream::Kind::DevNull:
      posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stream::Kind::Fd:
      posix_spawn_file_actions_adddup2(&fa.actions, stream.fd, target);
      break;
    case Stream::Kind::Open:
      posix_spawn_file_actions_addopen(&fa.actions, target, stream.path.c_str(), O_RDWR, 0);
      break;
  }
}

}  // namespace

Result<pid_t> spawn(const SpawnSpec& child) {
  FileActions fa;
  addStream(fa, 0, child.in);
  addStream(fa, 1, child.out);
  addStream(fa, 2, child.err);

  SpawnAttr sa;
  // Exec resets caught signals by itself but keeps ignored ones ignored, such as the SIGINT that
  // TerminalHandOver ignores.
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (child.unblockSignals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (child.group == SpawnGroup::Own) {
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (child.group == SpawnGroup::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  // posix_spawn wants pointers to mutable chars, so they point into this copy, which must stay
  // unchanged until the call returns.
  std::vector<std::string> store = child.argv;
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, so rc is reported and not errno.
  if (int rc = ::posix_spawn(&pid, child.path.c_str(), &fa.actions, &sa.attr, argv.data(), environ); rc != 0)
    return std::unexpected(systemError("fork/exec", child.path, rc));
  return pid;
}

std::string signalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : fmt::format("signal {}", sig);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Close-on-exec matters on both pipes: a child that inherited the write end of its own stdin would
// never see end of file there.
Result<bool> startEchoHolder(std::vector<std::string> argv, int& feed, pid_t& child) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", argv.front(), errno));
  // Handed out before any later step can fail, so the caller must close it on an error too.
  feed = in[1];
  Fd inRead(in[0]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", argv.front(), errno));
  Fd outRead(out[0]), outWrite(out[1]);
  auto path = findExecutable(argv.front());
  if (!path) return std::unexpected(executableNotFound(argv.front()));
  // Its own process group: a Ctrl-C stops the build, not what the clean-up still needs.
  OAK_ASSIGN(child, spawn({.path = *path,
                           .argv = std::move(argv),
                           .in = Stream::from(inRead.get()),
                           .out = Stream::from(outWrite.get()),
                           .err = Stream::devNull(),
                           .group = SpawnGroup::Own}));
  // With the parent's copies closed, a child that dies early ends the out pipe: poll wakes at
  // once, read returns 0 and the result is false.
  inRead.reset();
  outWrite.reset();
  char byte = 0;
  if (::write(feed, "\n", 1) != 1) return false;
  pollfd p{outRead.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
  }
  return n == 1 && ::read(outRead.get(), &byte, 1) == 1;
}

}  // namespace oak::base
