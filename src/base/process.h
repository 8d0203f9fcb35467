#pragma once
// A child process the tool talks to while it runs (a virtual machine on its serial
// console): started from an argument vector on a pseudo-terminal, stopped and reaped
// by its owner on every way out.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owners.h"

namespace oak::base {

struct ConsoleRead {
  std::string data;     // what the child wrote (empty when the wait ran out)
  bool closed = false;  // the child let go of its terminal: it has ended or is ending
};

class ChildProcess {
 public:
  // Starts `program` (looked up on PATH like the runner does) in a session of its
  // own, standard input and output on a raw pseudo-terminal, standard error on a pipe.
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the child's process group (SIGTERM, SIGKILL after a grace) and reaps it.
  ~ChildProcess();

  // Waits at most `timeout` for output on the terminal. Fails when the tool was
  // interrupted (SIGINT, SIGTERM, SIGHUP) or the terminal cannot be read.
  Result<ConsoleRead> read(std::chrono::milliseconds timeout);
  // Writes all of `data` to the terminal within `timeout`.
  Status write(std::string_view data, std::chrono::milliseconds timeout);
  // "exit status N" or "signal: NAME" once the child has ended; it stays unreaped
  // until stop(), so its process group can still be signalled safely.
  std::optional<std::string> ended();
  // The last few KiB the child wrote to standard error.
  const std::string& errorTail() const { return errTail_; }
  pid_t pid() const { return pid_; }
  // Stops and reaps now; further calls do nothing.
  void stop();

 private:
  ChildProcess() = default;
  void drainErrors();

  pid_t pid_ = -1;
  Fd master_;
  Fd errRead_;
  std::string errTail_;
};

}  // namespace oak::base
