#include "base/runner.h"

#include "base/owners.h"
#include "base/privilege.h"
#include "base/run_host.h"
#include "base/scope_guard.h"
#include "base/spawn.h"
#include "base/strings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace oak::base {
namespace {

volatile sig_atomic_t gSignal = 0;

// Every child of the moment, so that an interrupt reaches all of them (the registry
// cache pulls several entries at once). A fixed table of lock-free slots: the signal
// handler may read it at any instant, from any thread. 0 is free, -1 taken by a start
// under way, anything else a child that is not reaped yet.
constexpr size_t kChildSlots = 128;
std::atomic<pid_t> gChildren[kChildSlots];
// Counts the signals, so that a start can tell whether one came while it put its child
// in the table (the handler may run on another thread meanwhile).
std::atomic<unsigned> gSignalCount{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

void onSignal(int sig) {
  if (gSignal == 0) gSignal = sig;
  gSignalCount.fetch_add(1);
  // The children of the moment (a long cp, apt-get, the pulls) are asked to stop too,
  // so the owners of the mount and loop device get to release them soon.
  for (auto& slot : gChildren) {
    const pid_t child = slot.load();
    if (child > 0) ::kill(child, SIGTERM);
  }
}

// A slot in the table of children: taken before the start, the pid set once it has
// started, and freed only once the child has ended (reaped after, so no other process
// can have its pid while the slot names it). -1 when the table is full.
int takeSlot() {
  for (size_t i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (gChildren[i].compare_exchange_strong(expected, -1)) return static_cast<int>(i);
  }
  return -1;
}
// A signal that came since `seen` may have missed the child while its slot was only
// taken: the child is asked to stop here then. (The handler counts first and reads the
// table after; this stores first and reads the count after: one of the two sees the other.)
void setSlot(int slot, pid_t pid, unsigned seen) {
  gChildren[slot].store(pid);
  if (gSignalCount.load() != seen) ::kill(pid, SIGTERM);
}
void freeSlot(int slot) {
  if (slot >= 0) gChildren[slot].store(0);
}

Error tooManyChildren(const std::string& program) {
  return Error(fmt::format("fork/exec {}: more than {} programs running at once", program, kChildSlots));
}

// Waits until the child has ended without reaping it, frees its slot, then reaps it;
// an error number when the wait failed. `onInterrupted` runs after each interrupted wait.
template <typename OnInterrupted>
int waitForEnd(pid_t pid, int& slot, int& status, OnInterrupted onInterrupted) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
    onInterrupted();
  }
  freeSlot(std::exchange(slot, -1));
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
    onInterrupted();
  }
  return 0;
}

// Tells the watch of a privileged child from its start until it was reaped.
class WatchedChild {
 public:
  WatchedChild(pid_t pid, PrivilegedChildren* watch) : pid_(pid), watch_(watch) {
    if (watch_) watch_->started(pid_);
  }
  ~WatchedChild() {
    if (watch_) watch_->ended(pid_);
  }
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

 private:
  pid_t pid_;
  PrivilegedChildren* watch_;
};

// Writes from `offset` until the data ends or the pipe is full, and advances `offset` so that the
// next call resumes there. The descriptor must be non-blocking, or a full pipe would hold up run()
// while the child waits for its own output to be read.
void writeAllTo(int fd, const std::string& data, size_t& offset) {
  while (offset < data.size()) {
    ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      offset = data.size();  // reader went away (EPIPE): stop feeding
      return;
    }
    offset += static_cast<size_t>(n);
  }
}

}  // namespace

// Nothing is quoted, so the arguments {"a b"} and {"a", "b"} look the same: the text is for
// reading, not for running again.
std::string Command::display() const {
  std::string out = "[" + program;
  for (const auto& a : args) out += " " + a;
  return out + "]";
}

Command cmd(std::string program, std::vector<std::string> args, Output output) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.output = output;
  return c;
}

// The prefix comes from the run's privilege mode: sudo, or the run's user namespace.
Command privileged(const PrivilegedSeam& seam, std::vector<std::string> argv, Output output) {
  std::vector<std::string> full = seam.argv(std::move(argv));
  std::string program = std::move(full.front());
  full.erase(full.begin());
  Command command = cmd(std::move(program), std::move(full), output);
  command.seam = &seam;
  return command;
}

namespace {

// The host programs the tool runs that a Debian system may lack, and what has them.
struct HostPackage {
  std::string_view program;
  std::string_view packages;
};
constexpr HostPackage kHostPackages[] = {
    {"bwrap", "the package bubblewrap"},
    {"curl", "the package curl"},
    {"debugfs", "the package e2fsprogs"},
    {"docker", "the package docker.io"},
    {"extlinux", "the package extlinux"},
    {"getsubids", "the package uidmap"},
    {"grub-install", "grub-pc-bin and grub2-common"},
    {"grub-mkimage", "the package grub-common"},
    {"losetup", "the package mount"},
    {"mcopy", "the package mtools"},
    {"mkfs.ext4", "the package e2fsprogs"},
    {"mkfs.vfat", "the package dosfstools"},
    {"mmd", "the package mtools"},
    {"mount", "the package mount"},
    {"newgidmap", "the package uidmap"},
    {"newuidmap", "the package uidmap"},
    {"nsenter", "the package util-linux"},
    {"ostree", "the package ostree"},
    {"parted", "the package parted"},
    {"partx", "the package util-linux"},
    {"podman", "the package podman"},
    {"qemu-img", "the package qemu-utils"},
    {"qemu-system-aarch64", "the package qemu-system-arm"},
    {"qemu-system-x86_64", "the package qemu-system-x86"},
    {"sbsign", "the package sbsigntool"},
    {"sfdisk", "the package fdisk"},
    {"skopeo", "the package skopeo"},
    {"sudo", "the package sudo"},
    {"udevadm", "the package udev"},
    {"umount", "the package mount"},
    {"unshare", "the package util-linux"},
};

std::string systemDirsText(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) out += (i == 0 ? "" : i + 1 == dirs.size() ? " or " : ", ") + dirs[i];
  return out;
}

}  // namespace

std::string_view packageOf(std::string_view program) {
  for (const auto& p : kHostPackages)
    if (p.program == program) return p.packages;
  return {};
}

Error executableNotFound(std::string_view program) {
  const std::string_view packages = packageOf(program);
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH{}{}", program,
                           packages.empty() ? "" : "; install ", packages));
}

Error programNotFound(std::string_view program) {
  const std::string_view packages = packageOf(program);
  if (!packages.empty()) return Error(fmt::format("{} not found: install {}", program, packages));
  return Error(fmt::format("{} not found on PATH or in {}", program, systemDirsText(ProgramLookup::ofProcess().systemDirs())));
}

Command sandbox(const PrivilegedSeam& seam, const SandboxEnvironment& env, const std::string& rootfs, std::vector<std::string> argv, Network network,
                std::optional<Output> output) {
  std::vector<std::string> full{kSandboxProgram, "--bind", rootfs, "/"};
  if (env.shareProc)
    full.insert(full.end(), {"--bind", "/proc", "/proc"});
  else
    full.insert(full.end(), {"--proc", "/proc"});
  full.insert(full.end(), {"--dev", "/dev"});
  if (network == Network::Needed) full.insert(full.end(), {"--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"});
  full.insert(full.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent"});
  // What dpkg and the maintainer scripts need stays: chown, fowner, dac_override,
  // setuid/setgid, fsetid, setfcap.
  for (const char* cap : {"CAP_SYS_ADMIN", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_PTRACE", "CAP_SYS_BOOT",
                          "CAP_MKNOD", "CAP_SYS_TIME", "CAP_NET_ADMIN", "CAP_BPF", "CAP_PERFMON", "CAP_SYSLOG"})
    full.insert(full.end(), {"--cap-drop", cap});
  // bwrap applies these in order: nothing of the caller's environment gets in but what is named.
  full.insert(full.end(), {"--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "HOME",
                           "/root", "--setenv", "LANG", env.lang.empty() ? "C.UTF-8" : env.lang});
  if (!env.aptProxy.empty()) full.insert(full.end(), {"--setenv", "APT_CACHER_NG_URL", env.aptProxy});
  // initramfs-tools and dpkg clamp what they write to it: a reproducible build needs it inside.
  if (!env.sourceDateEpoch.empty()) full.insert(full.end(), {"--setenv", "SOURCE_DATE_EPOCH", env.sourceDateEpoch});
  full.push_back("--");
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return privileged(seam, std::move(full), output.value_or(env.shown));
}

Status requireSandbox() {
  if (findExecutable(kSandboxProgram)) return {};
  return failf("{} was not found: the image's programs run in its sandbox; install the package {}", kSandboxProgram,
               kSandboxPackage);
}

ProgramLookup ProgramLookup::withSystemDirs(std::vector<std::string> systemDirs) {
  const char* path = std::getenv("PATH");
  if (systemDirs.empty()) systemDirs.assign(std::begin(kSystemDirs), std::end(kSystemDirs));
  return ProgramLookup(path ? path : "", std::move(systemDirs));
}

ProgramLookup ProgramLookup::ofProcess() {
  std::vector<std::string> dirs;
  if (const char* given = std::getenv("OAKRUNE_SYSTEM_DIRS"); given && *given) {
    std::string_view text = given;
    for (size_t colon; (colon = text.find(':')) != std::string_view::npos; text.remove_prefix(colon + 1))
      dirs.emplace_back(text.substr(0, colon));
    dirs.emplace_back(text);
  }
  return withSystemDirs(std::move(dirs));
}

std::optional<std::string> ProgramLookup::find(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  auto inDir = [&](std::string dir) -> std::optional<std::string> {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    return std::nullopt;
  };
  size_t start = 0;
  while (start <= path_.size()) {
    size_t end = path_.find(':', start);
    if (end == std::string::npos) end = path_.size();
    if (auto found = inDir(path_.substr(start, end - start))) return found;
    start = end + 1;
  }
  for (const auto& dir : systemDirs_)
    if (!dir.empty())
      if (auto found = inDir(dir)) return found;
  return std::nullopt;
}

std::optional<std::string> findExecutable(const std::string& name) { return ProgramLookup::ofProcess().find(name); }

// The arguments a command starts with. sudo searches its secure_path and nsenter the
// tool's PATH, either of which may find another program than the tool's lookup, or
// none: the program a privileged command runs (and the one an `env NAME=VALUE...`
// starts) goes by the path found here; a name found nowhere is left to them.
static std::vector<std::string> startArgs(const Command& command) {
  std::vector<std::string> args = command.args;
  if (!command.seam) return args;
  const size_t at = command.seam->programAt(args);
  const ProgramLookup& lookup = command.seam->lookup();
  auto resolve = [&](std::string& name) {
    if (name.find('/') != std::string::npos) return;
    if (auto found = lookup.find(name)) name = *found;
  };
  if (at >= args.size()) return args;
  const bool viaEnv = args[at] == "env";
  // nsenter into the mount namespace runs the program after its "--".
  const bool viaNsenter = args[at] == "nsenter";
  resolve(args[at]);
  if (viaEnv) {
    size_t next = at + 1;
    while (next < args.size() && args[next].find('=') != std::string::npos && args[next].front() != '-') ++next;
    if (next < args.size()) resolve(args[next]);
  }
  if (viaNsenter) {
    const auto dashes = std::find(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end(), "--");
    if (dashes != args.end() && dashes + 1 != args.end()) resolve(*(dashes + 1));
  }
  return args;
}

// argv[0] and the arguments the command starts with.
static std::vector<std::string> argvOf(const Command& command) {
  std::vector<std::string> argv{command.program};
  for (auto& a : startArgs(command)) argv.push_back(std::move(a));
  return argv;
}

// "exit status N" or "signal: NAME"; nothing for a clean exit.
static std::optional<Error> failureOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    return Error(fmt::format("signal: {}{}", signalName(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : ""));
  }
  return std::nullopt;
}

namespace {

// The child's standard streams and the tool's ends of the pipes to them.
struct Redirections {
  Stream in = Stream::devNull(), out, err;
  Fd stdinWrite, outRead;
  Fd childEnds[2];  // the child's ends of the pipes, or the file its output goes to

  // Closed once it has started, so the tool sees the end of its output.
  void startedChild() {
    for (auto& fd : childEnds) fd.reset();
  }
};

Result<Redirections> redirectionsFor(const Command& command) {
  Redirections r;
  auto pipe = [&](Fd& child, Fd& tool, bool toolWrites) -> Status {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", command.program, errno));
    child.reset(toolWrites ? p[0] : p[1]);
    tool.reset(toolWrites ? p[1] : p[0]);
    return {};
  };
  if (command.stdinData) {
    OAK_TRY(pipe(r.childEnds[0], r.stdinWrite, true));
    r.in = Stream::from(r.childEnds[0].get());
  } else if (command.stdinFd >= 0) {
    r.in = Stream::from(command.stdinFd);
  }
  switch (command.output) {
    case Output::PassThrough:
      break;
    case Output::ToStderr:
      r.out = Stream::from(2);
      break;
    case Output::Discard:
      r.out = r.err = Stream::devNull();
      break;
    case Output::CaptureStdout:
    case Output::CaptureCombined:
    case Output::CaptureStdoutShowStderr:
      OAK_TRY(pipe(r.childEnds[1], r.outRead, false));
      r.out = Stream::from(r.childEnds[1].get());
      if (command.output == Output::CaptureCombined)
        r.err = r.out;
      else if (command.output == Output::CaptureStdout)
        r.err = Stream::devNull();
      break;
    case Output::StdoutToFile:
      r.childEnds[1].reset(::open(command.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!r.childEnds[1].valid()) return std::unexpected(systemError("open", command.stdoutFile, errno));
      r.out = Stream::from(r.childEnds[1].get());
      r.err = Stream::devNull();
      break;
  }
  return r;
}

// Feeds stdin and drains the output together, so neither side can block the other.
void pump(Redirections& r, const std::optional<std::string>& stdinData, std::string& output) {
  size_t offset = 0;
  if (r.stdinWrite.valid()) ::fcntl(r.stdinWrite.get(), F_SETFL, O_NONBLOCK);
  while (r.stdinWrite.valid() || r.outRead.valid()) {
    pollfd fds[2];
    int n = 0;
    int inIdx = -1, outIdx = -1;
    if (r.stdinWrite.valid()) {
      if (offset >= stdinData->size()) {
        r.stdinWrite.reset();
        continue;
      }
      fds[n] = {r.stdinWrite.get(), POLLOUT, 0};
      inIdx = n++;
    }
    if (r.outRead.valid()) {
      fds[n] = {r.outRead.get(), POLLIN, 0};
      outIdx = n++;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP))
        r.stdinWrite.reset();
      else
        writeAllTo(r.stdinWrite.get(), *stdinData, offset);
    }
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLERR | POLLHUP))) {
      char buf[65536];
      ssize_t got = ::read(r.outRead.get(), buf, sizeof buf);
      if (got > 0)
        output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        r.outRead.reset();
    }
  }
}

// Waits for the child's end and frees its slot: its failure, if any.
std::optional<Error> reap(pid_t pid, int& slot, const std::string& path) {
  int status = 0;
  if (int err = waitForEnd(pid, slot, status, [] {}); err != 0) return systemError("wait", path, err);
  return failureOf(status);
}

}  // namespace

CommandResult run(const Command& command) {
  CommandResult result;
  // Read before the check: a signal after it is one the child must get (see setSlot).
  const unsigned seen = gSignalCount.load();
  if (interrupted() && command.onInterrupt == OnInterrupt::Refuse) {
    result.failure = Error(fmt::format("interrupted by signal: {}", signalName(interruptSignal())));
    return result;
  }
  // A name with a slash is started as given; a failed start then names the path and the reason.
  auto path = command.program.find('/') != std::string::npos ? std::optional(command.program)
              : command.seam                                 ? command.seam->lookup().find(command.program)
                                                             : findExecutable(command.program);
  if (!path) {
    result.failure = executableNotFound(command.program);
    return result;
  }
  auto redirections = redirectionsFor(command);
  if (!redirections) {
    result.failure = redirections.error();
    return result;
  }

  int slot = takeSlot();
  const ScopeGuard freeOnExit([&] { freeSlot(std::exchange(slot, -1)); });
  if (slot < 0) {
    result.failure = tooManyChildren(*path);
    return result;
  }
  auto pid = spawn({.path = *path,
                    .argv = argvOf(command),
                    .in = redirections->in,
                    .out = redirections->out,
                    .err = redirections->err});
  if (!pid) {
    result.failure = pid.error();
    return result;
  }
  setSlot(slot, *pid, seen);
  const WatchedChild watched(*pid, command.seam ? command.seam->watch() : nullptr);
  redirections->startedChild();
  pump(*redirections, command.stdinData, result.output);
  result.failure = reap(*pid, slot, *path);
  return result;
}

Result<Background> Background::startPrivileged(const PrivilegedSeam& seam, std::vector<std::string> argv) {
  const Command command = privileged(seam, std::move(argv), Output::Discard);
  auto path = seam.lookup().find(command.program);
  if (!path) return std::unexpected(executableNotFound(command.program));
  const unsigned seen = gSignalCount.load();
  if (interrupted()) return failf("interrupted by signal: {}", signalName(interruptSignal()));
  const int slot = takeSlot();
  if (slot < 0) return std::unexpected(tooManyChildren(*path));
  auto started = spawn({.path = *path,
                        .argv = argvOf(command),
                        .in = Stream::devNull(),
                        .out = Stream::devNull(),
                        .err = Stream::devNull()});
  if (!started) {
    freeSlot(slot);
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;
  setSlot(slot, pid, seen);
  if (auto* watch = seam.watch()) watch->started(pid);
  return Background(pid, slot, seam.watch());
}

Background::Background(Background&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), slot_(std::exchange(other.slot_, -1)), watch_(other.watch_) {}

// Interrupted, the tool does not wait out the work; otherwise it finishes it. The
// handler asked it to stop when the signal came; this asks again for one that came
// before it started.
static void stopWhenInterrupted(int pid) {
  if (interrupted()) ::kill(pid, SIGTERM);
}

Background::~Background() {
  if (pid_ <= 0) return;
  stopWhenInterrupted(pid_);
  int status = 0;
  (void)waitForEnd(pid_, slot_, status, [this] { stopWhenInterrupted(pid_); });
  if (watch_) watch_->ended(pid_);
}

Status Background::wait() {
  if (pid_ <= 0) return fail("not running");
  int status = 0;
  const int waitError = waitForEnd(pid_, slot_, status, [this] { stopWhenInterrupted(pid_); });
  if (watch_) watch_->ended(pid_);
  pid_ = -1;
  if (waitError != 0) return std::unexpected(systemError("wait", "sudo", waitError));
  if (auto failure = failureOf(status)) return std::unexpected(*failure);
  return {};
}

Result<std::string> runStep(const Command& command, std::string_view context, ShowOutput show) {
  auto r = run(command);
  if (r.ok()) return std::move(r.output);
  std::string said;
  if (show == ShowOutput::Always)
    said = ", output: " + r.output;
  else if (command.output == Output::CaptureCombined && !trimSpace(r.output).empty())
    said = ", output: " + trimSpace(r.output);
  std::string text = context.empty() ? r.failure->message() + said
                                     : fmt::format("{}: {}{}", context, r.failure->message(), said);
  return fail(std::move(text));
}

Result<std::string> runPrivileged(const PrivilegedSeam& seam, std::vector<std::string> argv, Privileged how) {
  auto command = privileged(seam, std::move(argv), how.output);
  command.onInterrupt = how.onInterrupt;
  command.stdinData = std::move(how.stdinData);
  command.stdinFd = how.stdinFd;
  return runStep(command, how.context);
}

void installInterruptHandlers() {
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return so the flag is seen
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // With SIGPIPE ignored, a write to a child that closed its stdin fails with EPIPE, which
  // writeAllTo() handles, instead of killing the tool.
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
}

bool interrupted() { return gSignal != 0; }
int interruptSignal() { return gSignal; }

std::string interruptMessage() {
  switch (gSignal) {
    case SIGINT: return "build interrupted by SIGINT";
    case SIGTERM: return "build interrupted by SIGTERM";
    case SIGHUP: return "build interrupted by SIGHUP";
    default: return fmt::format("build interrupted by signal {}", static_cast<int>(gSignal));
  }
}

}  // namespace oak::base
