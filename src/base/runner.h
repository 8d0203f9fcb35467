#pragma once
// The one way host programs are started: argument vectors, never a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::base {

struct SandboxEnvironment;  // base/run_host.h

// Where sudo's secure_path and Debian keep the system programs (grub-install, mkfs.ext4,
// parted): an ordinary user's login shell has none of them on PATH.
inline constexpr const char* kSystemDirs[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

// How the runner finds a host program: the directories of PATH, then the system ones.
class ProgramLookup {
 public:
  ProgramLookup(std::string path, std::vector<std::string> systemDirs)
      : path_(std::move(path)), systemDirs_(std::move(systemDirs)) {}
  // The process's PATH and kSystemDirs; OAKRUNE_SYSTEM_DIRS (a colon-separated list)
  // stands in for the system directories, so a test can place a program there.
  static ProgramLookup ofProcess();
  // The process's PATH and `systemDirs` (kSystemDirs when empty).
  static ProgramLookup withSystemDirs(std::vector<std::string> systemDirs);

  // The program's path; a name with a slash is checked as given.
  std::optional<std::string> find(const std::string& name) const;
  const std::vector<std::string>& systemDirs() const { return systemDirs_; }

 private:
  std::string path_;
  std::vector<std::string> systemDirs_;
};


class PrivilegedChildren;

// The context of the privileged seam in one run: whether its commands join a user
// namespace (the holder the run's PrivilegeSession owns) or go through sudo, who is
// told of the children they start, and how their programs are found. Made where the
// run starts and passed down; nothing keeps it process-wide, so two runs in one
// process never see each other's namespace. A value naming, not owning, the holder.
class PrivilegedSeam {
 public:
  // Sudo, nobody told, and the lookup the environment gives now: a run takes its
  // seam from its RunHost instead.
  PrivilegedSeam() : lookup_(ProgramLookup::ofProcess()) {}
  explicit PrivilegedSeam(ProgramLookup lookup) : lookup_(std::move(lookup)) {}

  // The seam joining the namespace held by `holder` (a pid > 0); sudo otherwise.
  PrivilegedSeam inNamespace(int holder) const;
  // The seam telling `watch` of each privileged child (nullptr: nobody).
  void watchChildren(PrivilegedChildren* watch) { watch_ = watch; }

  // `argv` as a privileged command line: "sudo ARGV..." or, in a namespace,
  // "nsenter --target PID --user -- ARGV..." into it.
  std::vector<std::string> argv(std::vector<std::string> argv) const;
  // "sudo" or "userns": the mode the seam's commands run in, for messages.
  std::string_view word() const;
  // Where ARGV begins in `args`, the words of such a line after its first.
  size_t programAt(const std::vector<std::string>& args) const;
  const ProgramLookup& lookup() const { return lookup_; }
  PrivilegedChildren* watch() const { return watch_; }

 private:
  int holder_ = -1;
  PrivilegedChildren* watch_ = nullptr;
  ProgramLookup lookup_;
};

enum class Output {
  PassThrough,      // the tool's own stdout and stderr
  ToStderr,         // stdout and stderr both to the tool's stderr (its stdout is a document)
  Discard,          // both to /dev/null
  CaptureStdout,    // stdout captured, stderr discarded
  CaptureCombined,  // stdout and stderr captured together as one text
  CaptureStdoutShowStderr,  // stdout captured, stderr the tool's own (a child oakrune's log)
  StdoutToFile,     // stdout streamed into `stdoutFile` (mode 0644), stderr discarded
};

// Whether a command may start after the tool has been interrupted: release of
// mounts and loop devices must still run, everything else is refused.
enum class OnInterrupt { Refuse, RunAnyway };

struct Command {
  std::string program;
  std::vector<std::string> args;
  Output output = Output::PassThrough;
  std::optional<std::string> stdinData;  // empty stdin when absent
  std::string stdoutFile;                // for Output::StdoutToFile
  OnInterrupt onInterrupt = OnInterrupt::Refuse;
  int stdinFd = -1;  // when no stdinData: the child's stdin is this open file (the caller keeps it)
  // Set by the seam alone: the context a privileged command runs in (it outlives the run).
  const PrivilegedSeam* seam = nullptr;

  // The vector as logs show it: "[program arg1 arg2]".
  std::string display() const;
};

struct CommandResult {
  std::string output;             // captured text (CaptureStdout / CaptureCombined)
  std::optional<Error> failure;   // "exit status N", "signal: NAME", or why the start failed
  bool ok() const { return !failure.has_value(); }
};

// Starts the command, feeds stdin, waits. Never throws. The raw outcome, for a caller
// that only asks whether a program succeeded; everything else uses runStep.
CommandResult run(const Command& command);

// How a failed step's captured text shows in its error.
enum class ShowOutput {
  WhenSaid,  // trimmed, and only when both streams were captured and said something
  Always,    // verbatim, even when empty
};

// The one runner result: the captured text (CaptureStdout / CaptureCombined), or the
// error "CONTEXT: FAILURE, output: TEXT" (FAILURE is the runner's failure text; the
// context and the output part are left out when empty, see ShowOutput).
Result<std::string> runStep(const Command& command, std::string_view context = {},
                            ShowOutput show = ShowOutput::WhenSaid);

// The one seam for privilege: every privileged command is made here and nowhere else,
// `sudo ARGV...` or, in userns mode, ARGV in the run's user namespace (base/privilege.h).
// When it starts, its program (and the one an `env NAME=VALUE...` before it starts) is
// given by the path the runner's lookup finds, so sudo runs what the tool looked up.
Command privileged(const PrivilegedSeam& seam, std::vector<std::string> argv, Output output = Output::Discard);

// Runs `argv` with privilege as runStep does.
struct Privileged {
  Output output = Output::Discard;
  OnInterrupt onInterrupt = OnInterrupt::Refuse;
  std::optional<std::string> stdinData{};
  std::string context{};
  int stdinFd = -1;
};
Result<std::string> runPrivileged(const PrivilegedSeam& seam, std::vector<std::string> argv, Privileged how = {});

// A privileged ARGV... left running while the tool goes on, output discarded (removing a
// tree no longer needed while the next is unpacked). The owner waits for it on every
// way out; after an interrupt it is asked to stop first.
class Background {
 public:
  static Result<Background> startPrivileged(const PrivilegedSeam& seam, std::vector<std::string> argv);
  Background(Background&& other) noexcept;
  Background& operator=(Background&&) = delete;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();
  // Waits for the end: the failure text as the runner gives it.
  Status wait();

 private:
  Background(int pid, int slot, PrivilegedChildren* watch) : pid_(pid), slot_(slot), watch_(watch) {}
  int pid_ = -1;
  int slot_ = -1;  // its place in the runner's table of children, which an interrupt stops
  PrivilegedChildren* watch_ = nullptr;  // the seam's, told of its end
};

// Told of each privileged child (a command the seam made, in the foreground or the
// background) once it has started and once it was reaped, so that a journal names
// what a killed tool leaves running. One per seam, none by default; it may be
// called from any thread that runs commands.
class PrivilegedChildren {
 public:
  virtual ~PrivilegedChildren() = default;
  virtual void started(int pid) = 0;
  virtual void ended(int pid) = 0;
};

Command cmd(std::string program, std::vector<std::string> args, Output output = Output::PassThrough);

// The runner's text for a program that is not on PATH: `exec: "NAME": executable file
// not found in $PATH`, and "; install PACKAGES" for a program of kHostPackages.
Error executableNotFound(std::string_view program);

// The Debian packages of a host program the tool runs ("grub-pc-bin and grub2-common"),
// or empty for one it does not know.
std::string_view packageOf(std::string_view program);
// "NAME not found: install PACKAGES", or "NAME not found on PATH or in DIRS" for a
// program without a known package.
Error programNotFound(std::string_view program);

// The host network is shared either way; a program that fetches (apt) also gets
// the host's /etc/resolv.conf, read-only, in place of the tree's.
enum class Network { NotNeeded, Needed };

// The program that makes the sandbox, and the package that has it.
inline constexpr const char* kSandboxProgram = "bwrap";
inline constexpr const char* kSandboxPackage = "bubblewrap";

// A program of the image, run with privilege in a bubblewrap sandbox with `rootfs` as its
// root: private mount, PID, IPC and UTS namespaces, its own /proc, a minimal /dev,
// no /sys, the capabilities that reach outside dropped, and `env` as its whole environment.
// Its output is shown as `env` says unless `output` is given.
Command sandbox(const PrivilegedSeam& seam, const SandboxEnvironment& env, const std::string& rootfs, std::vector<std::string> argv, Network network,
                std::optional<Output> output = std::nullopt);

// The build's first check: the sandbox program is installed (never a bare chroot instead).
Status requireSandbox();

// ProgramLookup::ofProcess().find(name).
std::optional<std::string> findExecutable(const std::string& name);

// Interrupt handling: SIGINT, SIGTERM and SIGHUP set a flag instead of killing the
// process, so owners of mounts and loop devices can release them on the way out, and
// every child the runner has running at that moment (on any thread) gets SIGTERM.
void installInterruptHandlers();
bool interrupted();
int interruptSignal();  // the signal received, 0 if none
// "build interrupted by SIGINT" (SIGTERM, SIGHUP): the error of an interrupted build.
std::string interruptMessage();

}  // namespace oak::base
