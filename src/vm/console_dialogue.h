#pragma once
// The conversation with a booting machine on its serial console, as a state machine
// fed console bytes and the time: it recognises the boot's milestones and prompts,
// says what to type, and ends in success or one failure line. It starts no process,
// so transcripts drive it directly.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::vm {

using Millis = std::chrono::milliseconds;

struct DialogueScript {
  std::optional<std::string> user{};    // log in as this user...
  std::string password{};               // ...typing this at the password prompt; never reported
  std::vector<std::string> commands{};  // shell commands run one by one after the login
  std::string nonce{};                  // makes this run's markers unlike any other text
};

struct CommandResult {
  std::string command;
  std::string output;  // escape codes and carriage returns removed, password masked, terminal-safe
  int exitStatus = -1;
};

// Times since the machine started.
struct Milestones {
  std::optional<Millis> firstOutput;
  std::optional<Millis> kernel;       // "Linux version", GRUB's "Booting `...'", "EFI stub:"
  std::optional<Millis> loginPrompt;
  std::optional<Millis> loggedIn;     // the shell answered after the login
  std::optional<bool> secureBoot;     // the kernel said whether Secure Boot was enforcing
};

enum class Outcome { Running, Succeeded, Failed };

// `text` with every occurrence of `secret` replaced by "********".
std::string maskSecret(std::string_view text, std::string_view secret);

class ConsoleDialogue {
 public:
  // After a prompt that is recognised only by being one ("Kennwort eingeben: "), how
  // long the console must stay quiet before it counts as the password prompt.
  static constexpr Millis kPromptQuiet{500};
  // After the password, how long a silent console is given before the tool tries
  // the shell anyway (a prompt it does not recognise).
  static constexpr Millis kShellQuiet{5000};

  explicit ConsoleDialogue(DialogueScript script);

  // Takes console output read at `now`; returns what to type next (often nothing).
  std::string feed(std::string_view bytes, Millis now);
  // Lets time pass without output; returns what to type next.
  std::string tick(Millis now);
  // The machine is gone (`how`: "exit status 1"; `detail`: its last error line, or empty).
  void machineEnded(std::string_view how, std::string_view detail);
  void timedOut(Millis after);

  Outcome outcome() const { return outcome_; }
  bool done() const { return outcome_ != Outcome::Running; }
  const std::string& error() const { return error_; }  // one line
  const Milestones& milestones() const { return milestones_; }
  const std::vector<CommandResult>& results() const { return results_; }
  // What it waits for now, for messages: "the login prompt", "the end of `id`".
  std::string waitingFor() const;
  // `text` with every occurrence of the password masked. What the guest printed is
  // masked before it is reported; the tool's own words (the user name, the
  // commands it was given) are not guest text and stay as they are.
  std::string redact(std::string_view text) const;
  // A command's output as reported: redacted, and safe for a terminal.
  std::string reported(std::string_view output) const;

 private:
  enum class Phase { Boot, User, Password, Setup, Command, Finished };
  enum class Escape { None, Esc, Csi, Osc, OscEsc, Charset, Lead };  // Lead: a 0xC2 that may start a C1 control

  void take(char c, Millis now, std::string& typed);
  // An 8-bit control (0x80..0x9F): CSI and the string controls start their sequence, the rest are dropped.
  void startC1(unsigned char u);
  void onText(bool complete, Millis now, std::string& typed);
  void onCommandLine(std::string_view line, std::string& typed);
  std::string startCommand(size_t index);
  std::string setupLine() const;
  void finishCommands();
  void succeed();
  void fail(std::string message);
  std::string loginFailed(std::string_view why) const;

  DialogueScript script_;
  Phase phase_ = Phase::Boot;
  Outcome outcome_ = Outcome::Running;
  std::string error_;
  Milestones milestones_;
  std::vector<CommandResult> results_;

  Escape escape_ = Escape::None;
  std::string utf8_;      // a UTF-8 character begun on the console, until it is whole
  std::string line_;      // the current console line, cleaned
  std::string lastLine_;  // the last complete line with text, for a timeout's message
  size_t consumed_ = 0;   // the part of line_ a recognised prompt has used up
  Millis lastOutput_{0};
  Millis phaseSince_{0};
  bool outputSincePhase_ = false;

  size_t command_ = 0;
  bool capturing_ = false;
  bool truncated_ = false;
  std::string captured_;
};

}  // namespace oak::vm
