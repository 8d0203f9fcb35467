#pragma once
// Test fixture: a sandbox with fake host programs on PATH that record every call
// (argv and stdin) and answer as the test tells them, and a runner for the real
// oakrune binary inside it.
//
// Answers are bash snippets, sourced by the fake with "$@" set to the program's
// arguments and stdin set to the call's stdin; they may print, `exit N`, or fall
// through (exit 0). Fake sudo records itself as "sudo" and then either runs a plain
// file tool for real (cp rm chmod ln tee chown mkdir sh tar mv touch cat ...) or
// answers with the snippet of the inner program ("sudo losetup ..." answers with
// respond("losetup"), "sudo bwrap OPTIONS -- apt-get ..." with respond("apt-get")).
// A fake bwrap is always on PATH, as the installed sandbox program; a test may remove it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::testing {

struct Call {
  std::string program;             // basename of the program as started
  std::vector<std::string> args;   // without the program; a path into the sandbox's bin as its name
  std::string stdinData;
  std::string line() const;        // "program arg1 arg2" for readable assertions
};

// Each call's line(), in order.
std::vector<std::string> lines(const std::vector<Call>& calls);

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

enum class RunAs { Self, OrdinaryUser };

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Sandbox root (below /tmp/), and paths inside it.
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view relative) const;
  // A work directory for builds: <sandbox>/work (not created).
  std::string workDir() const { return path("work"); }

  // Puts fake programs on PATH (sudo, nsenter and unshare get fakes of their own, every
  // other name the generic one).
  void install(const std::vector<std::string>& programs);
  // Puts fake programs in the sandbox's stand-in for /usr/sbin, which is not on PATH:
  // the tool finds them as it finds the system directories' programs.
  void installInSystemDir(const std::vector<std::string>& programs);
  std::string systemDir() const { return path("sbin"); }
  // Puts the host's real program on PATH (a link to it).
  void installReal(const std::string& program);
  // The bash snippet that answers calls of `program`.
  void respond(const std::string& program, const std::string& bashSnippet);
  // Writes a file inside the sandbox (parents made); returns its path.
  std::string writeFile(std::string_view relative, std::string_view content);

  // Runs the oakrune binary with PATH = the sandbox's bin only and the sandbox's sbin as
  // the system directories, in the sandbox (or `cwd`),
  // standard input from /dev/null or `stdinData`.
  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                RunAs as = RunAs::Self, const std::string& cwd = "",
                const std::optional<std::string>& stdinData = std::nullopt) const;

  // Every recorded call, in order; or those of one program.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& program) const;
  // The lines of all calls, for messages and substring checks.
  std::string callLog() const;

  // The ordinary test user (env OAK_TEST_USER, default oaktest) exists and we are root.
  static bool canRunAsOrdinaryUser();

 private:
  void installIn(const std::string& dir, const std::vector<std::string>& programs);
  std::string dir_;
};

// Reads a whole file ("" when missing).
std::string readText(const std::string& path);
// Counts non-overlapping occurrences of `needle`.
size_t countOf(std::string_view haystack, std::string_view needle);
// Whether the process whose pid a fake wrote to `pidFile` is gone (polled: a killed
// grandchild may stay a zombie until its own parent is reaped). False when no pid was written.
bool processGone(const std::string& pidFile);

}  // namespace oak::testing
