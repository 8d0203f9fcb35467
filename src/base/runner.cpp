#include "base/runner.h"

#include "base/owners.h"
#include "base/privilege.h"
#include "base/scope_guard.h"
#include "base/spawn.h"
#include "base/strings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace oak::base {
namespace {

volatile sig_atomic_t gSignal = 0;
bool gPassThroughToStderr = false;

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

std::atomic<PrivilegedChildren*> gPrivilegedChildren{nullptr};

// Tells the watch of a privileged child from its start until it was reaped.
class WatchedChild {
 public:
  WatchedChild(pid_t pid, bool privileged) : pid_(pid), watch_(privileged ? gPrivilegedChildren.load() : nullptr) {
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

std::string signalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : fmt::format("signal {}", sig);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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
Command privileged(std::vector<std::string> argv, Output output) {
  std::vector<std::string> full = privilegedArgv(std::move(argv));
  std::string program = std::move(full.front());
  full.erase(full.begin());
  return cmd(std::move(program), std::move(full), output);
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

Command sandbox(const std::string& rootfs, std::vector<std::string> argv, Network network, Output output) {
  std::vector<std::string> full{kSandboxProgram, "--bind", rootfs, "/", "--proc", "/proc", "--dev", "/dev"};
  if (network == Network::Needed) full.insert(full.end(), {"--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"});
  full.insert(full.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent"});
  // What dpkg and the maintainer scripts need stays: chown, fowner, dac_override,
  // setuid/setgid, fsetid, setfcap.
  for (const char* cap : {"CAP_SYS_ADMIN", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_PTRACE", "CAP_SYS_BOOT",
                          "CAP_MKNOD", "CAP_SYS_TIME", "CAP_NET_ADMIN", "CAP_BPF", "CAP_PERFMON", "CAP_SYSLOG"})
    full.insert(full.end(), {"--cap-drop", cap});
  // bwrap applies these in order: nothing of the caller's environment gets in but what is named.
  const char* lang = std::getenv("LANG");
  full.insert(full.end(), {"--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "HOME",
                           "/root", "--setenv", "LANG", lang && *lang ? lang : "C.UTF-8"});
  if (const char* proxy = std::getenv("APT_CACHER_NG_URL"); proxy && *proxy)
    full.insert(full.end(), {"--setenv", "APT_CACHER_NG_URL", proxy});
  // initramfs-tools and dpkg clamp what they write to it: a reproducible build needs it inside.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch)
    full.insert(full.end(), {"--setenv", "SOURCE_DATE_EPOCH", epoch});
  full.push_back("--");
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return privileged(std::move(full), output);
}

Status requireSandbox() {
  if (findExecutable(kSandboxProgram)) return {};
  return failf("{} was not found: the image's programs run in its sandbox; install the package {}", kSandboxProgram,
               kSandboxPackage);
}

ProgramLookup ProgramLookup::ofProcess() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs(std::begin(kSystemDirs), std::end(kSystemDirs));
  if (const char* given = std::getenv("OAKRUNE_SYSTEM_DIRS"); given && *given) {
    dirs.clear();
    std::string_view text = given;
    for (size_t colon; (colon = text.find(':')) != std::string_view::npos; text.remove_prefix(colon + 1))
      dirs.emplace_back(text.substr(0, colon));
    dirs.emplace_back(text);
  }
  return ProgramLookup(path ? path : "", std::move(dirs));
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

void setPrivilegedChildren(PrivilegedChildren* watch) { gPrivilegedChildren.store(watch); }

// Only the seam makes commands of its program.
static bool isPrivileged(const Command& command) { return command.program == privileged({}).program; }

// The arguments a command starts with. sudo searches its secure_path and nsenter the
// tool's PATH, either of which may find another program than the tool's lookup, or
// none: the program a privileged command runs (and the one an `env NAME=VALUE...`
// starts) goes by the path found here; a name found nowhere is left to them.
static std::vector<std::string> startArgs(const Command& command) {
  std::vector<std::string> args = command.args;
  if (!isPrivileged(command)) return args;
  const size_t at = privilegedProgramAt(args);
  const ProgramLookup lookup = ProgramLookup::ofProcess();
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

// Starts `path` with the command's arguments, the file actions given and default
// signal handling (whatever the tool installed); posix_spawn's error number.
static int spawnProgram(const std::string& path, const Command& command, FileActions& fa, pid_t& pid) {
  std::vector<std::string> argvStore;
  argvStore.reserve(command.args.size() + 1);
  argvStore.push_back(command.program);
  for (auto& a : startArgs(command)) argvStore.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF);
  return ::posix_spawn(&pid, path.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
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
                                                             : findExecutable(command.program);
  if (!path) {
    result.failure = executableNotFound(command.program);
    return result;
  }

  FileActions fa;
  Fd stdinRead, stdinWrite, outRead, outWrite, fileFd;
  if (command.stdinData) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      result.failure = systemError("pipe", command.program, errno);
      return result;
    }
    stdinRead.reset(p[0]);
    stdinWrite.reset(p[1]);
    posix_spawn_file_actions_adddup2(&fa.actions, stdinRead.get(), 0);
  } else if (command.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, command.stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  }

  switch (command.output) {
    case Output::PassThrough:
      if (gPassThroughToStderr) posix_spawn_file_actions_adddup2(&fa.actions, 2, 1);
      break;
    case Output::Discard:
      posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::CaptureStdout:
    case Output::CaptureCombined: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        result.failure = systemError("pipe", command.program, errno);
        return result;
      }
      outRead.reset(p[0]);
      outWrite.reset(p[1]);
      posix_spawn_file_actions_adddup2(&fa.actions, outWrite.get(), 1);
      if (command.output == Output::CaptureCombined)
        posix_spawn_file_actions_adddup2(&fa.actions, outWrite.get(), 2);
      else
        posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    }
    case Output::StdoutToFile: {
      fileFd.reset(::open(command.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fileFd.valid()) {
        result.failure = systemError("open", command.stdoutFile, errno);
        return result;
      }
      posix_spawn_file_actions_adddup2(&fa.actions, fileFd.get(), 1);
      posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    }
  }

  pid_t pid = 0;
  int slot = takeSlot();
  const ScopeGuard freeOnExit([&] { freeSlot(std::exchange(slot, -1)); });
  if (slot < 0) {
    result.failure = tooManyChildren(*path);
    return result;
  }
  if (int rc = spawnProgram(*path, command, fa, pid); rc != 0) {
    result.failure = systemError("fork/exec", *path, rc);
    return result;
  }
  setSlot(slot, pid, seen);
  const WatchedChild watched(pid, isPrivileged(command));
  stdinRead.reset();
  outWrite.reset();
  fileFd.reset();

  // Feed stdin and drain output together so neither side can block the other.
  size_t offset = 0;
  if (stdinWrite.valid()) ::fcntl(stdinWrite.get(), F_SETFL, O_NONBLOCK);
  while (stdinWrite.valid() || outRead.valid()) {
    pollfd fds[2];
    int n = 0;
    int inIdx = -1, outIdx = -1;
    if (stdinWrite.valid()) {
      if (offset >= command.stdinData->size()) {
        stdinWrite.reset();
        continue;
      }
      fds[n] = {stdinWrite.get(), POLLOUT, 0};
      inIdx = n++;
    }
    if (outRead.valid()) {
      fds[n] = {outRead.get(), POLLIN, 0};
      outIdx = n++;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        stdinWrite.reset();
      } else {
        writeAllTo(stdinWrite.get(), *command.stdinData, offset);
      }
    }
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLERR | POLLHUP))) {
      char buf[65536];
      ssize_t r = ::read(outRead.get(), buf, sizeof buf);
      if (r > 0) {
        result.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        outRead.reset();
      }
    }
  }

  int status = 0;
  if (int err = waitForEnd(pid, slot, status, [] {}); err != 0) {
    result.failure = systemError("wait", *path, err);
    return result;
  }
  result.failure = failureOf(status);
  return result;
}

Result<Background> Background::startPrivileged(std::vector<std::string> argv) {
  const Command command = privileged(std::move(argv), Output::Discard);
  auto path = findExecutable(command.program);
  if (!path) return std::unexpected(executableNotFound(command.program));
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  const unsigned seen = gSignalCount.load();
  if (interrupted()) return failf("interrupted by signal: {}", signalName(interruptSignal()));
  const int slot = takeSlot();
  if (slot < 0) return std::unexpected(tooManyChildren(*path));
  pid_t pid = 0;
  if (int rc = spawnProgram(*path, command, fa, pid); rc != 0) {
    freeSlot(slot);
    return std::unexpected(systemError("fork/exec", *path, rc));
  }
  setSlot(slot, pid, seen);
  if (auto* watch = gPrivilegedChildren.load()) watch->started(pid);
  return Background(pid, slot);
}

Background::Background(Background&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), slot_(std::exchange(other.slot_, -1)) {}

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
  if (auto* watch = gPrivilegedChildren.load()) watch->ended(pid_);
}

Status Background::wait() {
  if (pid_ <= 0) return fail("not running");
  int status = 0;
  const int waitError = waitForEnd(pid_, slot_, status, [this] { stopWhenInterrupted(pid_); });
  if (auto* watch = gPrivilegedChildren.load()) watch->ended(pid_);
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

Result<std::string> runPrivileged(std::vector<std::string> argv, Privileged how) {
  auto command = privileged(std::move(argv), how.output);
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

void setPassThroughToStderr(bool enabled) { gPassThroughToStderr = enabled; }

}  // namespace oak::base
