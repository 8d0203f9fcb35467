#pragma once
// The one place a child process is started: every owner of a child (the command
// runner, the console child, the namespace holders) describes it as a SpawnSpec.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace oak::base {

// One of the child's standard streams.
struct Stream {
  enum class Kind { Inherit, DevNull, Fd, Open };
  Kind kind = Kind::Inherit;
  int fd = -1;       // Kind::Fd: dup2'd onto the stream (a lower stream of the child counts)
  std::string path{};  // Kind::Open: opened read-write (a terminal the child's session takes)

  static Stream inherit() { return {}; }
  static Stream devNull() { return {.kind = Kind::DevNull}; }
  static Stream from(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
  static Stream open(std::string path) { return {.kind = Kind::Open, .path = std::move(path)}; }
};

// Where the child stands among the tool's processes.
enum class SpawnGroup {
  Tool,     // the tool's process group: a Ctrl-C reaches it too
  Own,      // a process group of its own: a Ctrl-C stops the build, not what clean-up needs
  Session,  // a session of its own (a terminal opened as its stdin becomes its controlling one)
};

struct SpawnSpec {
  std::string path{};             // the program file
  std::vector<std::string> argv{};  // argv[0] included
  Stream in{}, out{}, err{};      // set up in that order
  SpawnGroup group = SpawnGroup::Tool;
  bool unblockSignals = false;    // start with no signal blocked, whatever the caller blocks
};

// Starts the child with default handling of SIGINT, SIGTERM, SIGHUP and SIGPIPE
// (whatever the tool installed) and the tool's environment; "fork/exec PATH: REASON".
Result<pid_t> spawn(const SpawnSpec& child);

// Starts `argv` (ending in `cat`) as a holder: a process of its own group that echoes
// one line once it runs, then waits on a pipe only this process writes, so it ends
// when the tool does. `feed` (that pipe's write end) and `child` are set as soon as
// they exist, so the caller's owner closes and reaps them on every way out. False when
// it started but the line did not come back within ten seconds.
Result<bool> startEchoHolder(std::vector<std::string> argv, int& feed, pid_t& child);

// "terminated", "killed": the system's name of the signal in lower case.
std::string signalName(int sig);

}  // namespace oak::base
