/*
 * Runs a child on a pseudo-terminal and exchanges text with it under time limits. start sets up
 * the terminal and an error pipe, spawns the child and hands the tool's ends of both to a
 * ChildProcess. read and write wait through pollInterruptibly, so an interrupt of the tool ends
 * either wait, and read also empties the error pipe, which could otherwise fill and block the
 * child. stop, which the destructor calls, closes the terminal, ends the process group and reaps
 * the child; until then ended only peeks, because signalling the group relies on the child being
 * unreaped.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/owners.h"
#include "base/spawn.h"
#include "base/runner.h"

namespace oak::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kErrTailBytes = 4096;
constexpr milliseconds kStopGrace{3000};


Error interruptedError() { return Error(fmt::format("interrupted by signal: {}", signalName(interruptSignal()))); }


// Polls with the interrupt signals blocked except inside ppoll, so a signal that
// arrives just before the wait still ends it at once.
Result<int> pollInterruptibly(pollfd* fds, nfds_t count, milliseconds timeout) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  // Checked only once the signals are blocked: an earlier one shows here, and a later one stays
  // pending until ppoll puts the previous mask back.
  if (interrupted()) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(interruptedError());
  }
  // The caller's deadline may already have passed, and ppoll rejects a negative time. Below, 1500
  // ms becomes 1 s and 500000000 ns.
  if (timeout.count() < 0) timeout = milliseconds(0);
  timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000L};
  int rc = ::ppoll(fds, count, &ts, &previous);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A signal other than an interrupt counts as nothing ready, as a timeout does, so callers must
  // check their own deadline before giving up.
  if (rc < 0 && err == EINTR) return interrupted() ? Result<int>(std::unexpected(interruptedError())) : Result<int>(0);
  if (rc < 0) return std::unexpected(Error(fmt::format("poll: {}", errnoText(err))));
  return rc;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
  if (interrupted()) return std::unexpected(interruptedError());
  auto path = program.find('/') != std::string::npos ? std::optional(program) : findExecutable(program);
  if (!path) return std::unexpected(executableNotFound(program));

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return std::unexpected(systemError("open", "/dev/ptmx", errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::unexpected(systemError("unlock", "/dev/ptmx", errno));
  char slaveName[128];
  // ptsname_r returns the error number, so rc is reported here and not errno.
  if (int rc = ::ptsname_r(master.get(), slaveName, sizeof slaveName); rc != 0)
    return std::unexpected(systemError("ptsname", "/dev/ptmx", rc));

  // Raw on the child's side: no echo of what the tool types, no CR/LF rewriting,
  // no signals from control characters.
  Fd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return std::unexpected(systemError("open", slaveName, errno));
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) != 0) return std::unexpected(systemError("tcgetattr", slaveName, errno));
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave.get(), TCSANOW, &tio) != 0) return std::unexpected(systemError("tcsetattr", slaveName, errno));

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", program, errno));
  // errWrite and slave close when start returns. Were they kept open here, the tool itself would
  // hold off the end of file in drainErrors and the EIO in read.
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Opened after setsid, the terminal becomes the child's controlling terminal:
  // closing the master hangs the child up.
  OAK_ASSIGN(const pid_t pid, spawn({.path = *path,
                                     .argv = std::move(argv),
                                     .in = Stream::open(slaveName),
                                     .out = Stream::from(0),
                                     .err = Stream::from(errWrite.get()),
                                     .group = SpawnGroup::Session,
                                     .unblockSignals = true}));

  ChildProcess child;
  child.pid_ = pid;
  // drainErrors reads until the pipe would block, and write counts on EAGAIN from a full terminal;
  // with blocking descriptors both could hang past any deadline.
  for (const Fd* fd : {&master, &errRead}) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  child.master_ = std::move(master);
  child.errRead_ = std::move(errRead);
  return child;
}

// The source is left with pid_ -1, so its destructor's stop() returns at once and does not kill
// the child that has moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      master_(std::move(other.master_)),
      errRead_(std::move(other.errRead_)),
      errTail_(std::move(other.errTail_)) {}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::drainErrors() {
  if (!errRead_.valid()) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(errRead_.get(), buf, sizeof buf);
    if (n > 0) {
      errTail_.append(buf, static_cast<size_t>(n));
      // Drops the oldest bytes: with 4000 held and 500 new, the first 404 go and 4096 stay.
      if (errTail_.size() > kErrTailBytes) errTail_.erase(0, errTail_.size() - kErrTailBytes);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // At end of file the pipe must leave read's poll set, or its hang-up would wake every later
    // poll at once.
    if (n == 0) errRead_.reset();
    return;
  }
}

Result<ConsoleRead> ChildProcess::read(milliseconds timeout) {
  ConsoleRead result;
  if (!master_.valid()) {
    result.closed = true;
    return result;
  }
  // Fixed once, so that error output and stray signals, which send the loop round again, do not
  // start the full timeout afresh.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {errRead_.get(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The error pipe comes second in fds so that a count of 1 leaves it out once it is closed.
    OAK_ASSIGN(int ready, pollInterruptibly(fds, errRead_.valid() ? 2 : 1, left));
    if (errRead_.valid() && fds[1].revents) drainErrors();
    if (fds[0].revents) {
      char buf[65536];
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0) {
        result.data.assign(buf, static_cast<size_t>(n));
        return result;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // EIO: every holder of the terminal's other side has closed it.
        drainErrors();
        result.closed = true;
        return result;
      }
    }
    if (ready == 0 && Clock::now() >= deadline) return result;
  }
}

Status ChildProcess::write(std::string_view data, milliseconds timeout) {
  if (!master_.valid()) return fail("write to console: the terminal is closed");
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      // The terminal may take only part of the data. After a timeout or an interrupt, what was
      // already written stays written.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return std::unexpected(Error(fmt::format("write to console: {}", errnoText(errno))));
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("write to console: timed out");
    pollfd fd{master_.get(), POLLOUT, 0};
    OAK_TRY(pollInterruptibly(&fd, 1, left));
  }
  return {};
}

std::optional<std::string> ChildProcess::ended() {
  // Once stop() has run there is no pid to ask about, so the way the child ended must be fetched
  // before it.
  if (pid_ < 0) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped later, and with WNOHANG si_pid stays 0 while it still
  // runs.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED) return fmt::format("exit status {}", info.si_status);
  return fmt::format("signal: {}{}", signalName(info.si_status), info.si_code == CLD_DUMPED ? " (core dumped)" : "");
}

void ChildProcess::stop() {
  if (pid_ < 0) return;
  // Closing the master comes first: it hangs up the terminal, which tells the child to end even
  // before the signal does.
  master_.reset();
  // The child is a session leader and not reaped yet, so its group id cannot have
  // been reused: signalling the group reaches whatever it started too.
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Picks up what the child wrote just before its end, so errorTail() is still of use after
  // stop(). The read does not block, even if some other process holds the pipe open.
  drainErrors();
  errRead_.reset();
  pid_ = -1;
}

}  // namespace oak::base
