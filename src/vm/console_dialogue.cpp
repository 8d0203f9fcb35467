#include "vm/console_dialogue.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/terminal_text.h"

namespace oak::vm {

namespace {

constexpr size_t kMaxLine = 64 * 1024;          // a longer line is taken as complete
constexpr size_t kMaxOutput = 1024 * 1024;      // kept of one command's output
constexpr std::string_view kMask = "********";

// Prompt words for the password in the languages a login may speak; a prompt in
// any other is still recognised by ending in ": " and then waiting.
constexpr std::string_view kPasswordWords[] = {
    "asswor", "asswd", "passord", "mot de passe", "kennwort", "wachtwoord", "contrase", "senha",
    "parol", "пароль", "Пароль", "hasło", "heslo", "lösenord", "salasana", "jelszó", "パスワード", "密码", "암호",
};

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A prompt ends where the line does, or where console messages printed over the
// waiting prompt begin ("login: [   52.1] random: crng init done").
std::optional<size_t> promptEnd(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // Returns the offset just past the blanks, so the caller can mark the prompt as used up to
  // there. In "fake login: " with from at 11 the result is 12, the end of the text.
  if (i == text.size() || text[i] == '[') return i;
  return std::nullopt;
}

std::optional<size_t> findLoginPrompt(std::string_view text) {
  for (size_t pos = text.find("login:"); pos != std::string_view::npos; pos = text.find("login:", pos + 1)) {
    // In "Last login: Mon" the match is at 5 and the five bytes before it are "Last ", so the
    // search moves on. A host name in the same place, as in "fake login: ", passes.
    if (pos >= 5 && lowerAscii(text.substr(pos - 5, 5)) == "last ") continue;  // the motd's "Last login:"
    if (auto end = promptEnd(text, pos + 6)) return end;
  }
  return std::nullopt;
}

// A colon (ASCII or full width) that ends a prompt, at or after `from`.
std::optional<size_t> promptColon(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == ':') {
      if (auto end = promptEnd(text, i + 1)) return end;
    } else if (text.substr(i, 3) == "\xEF\xBC\x9A") {
      if (auto end = promptEnd(text, i + 3)) return end;
    }
  }
  return std::nullopt;
}

// Returns the end of the earliest password prompt in the text. Lowering keeps the byte count, so
// an offset found in the lowered copy is also valid in the original. A password word alone is not
// enough: a colon that ends a prompt must follow it, so a boot message that merely mentions a
// password is passed over.
std::optional<size_t> findPasswordPrompt(std::string_view text) {
  if (findLoginPrompt(text)) return std::nullopt;
  const std::string lower = lowerAscii(text);
  std::optional<size_t> best;
  for (auto word : kPasswordWords) {
    size_t pos = lower.find(word);
    if (pos == std::string::npos) continue;
    if (auto end = promptColon(text, pos + word.size()); end && (!best || *end < *best)) best = end;
  }
  return best;
}

// A prompt known only by its shape: the unfinished line ends in ": ".
bool looksLikePrompt(std::string_view tail) {
  if (tail.size() < 2 || findLoginPrompt(tail)) return false;
  std::string_view trimmed = trimRight(tail);
  // The blank after the colon is required: "PIN: " counts, while "PIN:" and a bare ": " do not.
  if (trimmed.size() == tail.size() || trimmed.size() < 2) return false;
  return trimmed.back() == ':' || trimmed.ends_with("\xEF\xBC\x9A");
}

bool looksLikeShellPrompt(std::string_view tail) {
  std::string_view trimmed = trimRight(tail);
  return !trimmed.empty() && (trimmed.back() == '$' || trimmed.back() == '#' || trimmed.back() == '%');
}

bool kernelStarted(std::string_view text) {
  return contains(text, "Linux version ") || contains(text, "Booting `") || contains(text, "Booting Linux") ||
         contains(text, "EFI stub: ");
}

// "[   12.345678] Kernel panic - ..." -> "Kernel panic - ...".
std::string_view withoutTimestamp(std::string_view line) {
  if (!line.empty() && line.front() == '[') {
    if (auto close = line.find(']'); close != std::string_view::npos) line.remove_prefix(close + 1);
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

std::string markerId(const std::string& nonce, size_t index) { return fmt::format("{}_{}", nonce, index); }

// The length of the UTF-8 character a byte starts (C3..F4; C2 has its own state), else 1.
size_t utf8Length(unsigned char lead) {
  if (lead >= 0xc3 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 1;
}

// Whether `u` may follow `begun` in valid UTF-8: no overlong form, surrogate or
// code point past U+10FFFF.
bool continuesUtf8(const std::string& begun, unsigned char u) {
  unsigned char low = 0x80, high = 0xbf;
  if (begun.size() == 1) {
    switch (static_cast<unsigned char>(begun[0])) {
      case 0xe0: low = 0xa0; break;
      case 0xed: high = 0x9f; break;
      case 0xf0: low = 0x90; break;
      case 0xf4: high = 0x8f; break;
      default: break;
    }
  }
  return u >= low && u <= high;
}

}  // namespace

std::string maskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty secret would match at every position, and each insertion would lengthen the text, so
  // the loop below would never end.
  if (secret.empty()) return out;
  // The search resumes behind the inserted mask, so a secret made of asterisks is not found again
  // inside it.
  for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kMask.size()))
    out.replace(pos, secret.size(), kMask);
  return out;
}

ConsoleDialogue::ConsoleDialogue(DialogueScript script) : script_(std::move(script)) {}

std::string ConsoleDialogue::redact(std::string_view text) const { return maskSecret(text, script_.password); }

// The guest's bytes reach the terminal and the report: what survived the console
// cleaning but a terminal would still act on (bidi controls, broken UTF-8) goes too.
std::string ConsoleDialogue::reported(std::string_view output) const {
  return base::terminalSafe(redact(output), base::TextLines::Many);
}

std::string ConsoleDialogue::waitingFor() const {
  switch (phase_) {
    case Phase::Boot: return "the login prompt";
    case Phase::User: return "the password prompt";
    case Phase::Password: return "a shell prompt";
    case Phase::Setup: return "the shell to answer";
    case Phase::Command: return fmt::format("the end of `{}`", script_.commands[command_]);
    case Phase::Finished: break;
  }
  return "nothing";
}

std::string ConsoleDialogue::feed(std::string_view bytes, Millis now) {
  std::string typed;
  if (done() || bytes.empty()) return typed;
  if (!milestones_.firstOutput) milestones_.firstOutput = now;
  lastOutput_ = now;
  // Set before the bytes are handled, so a phase entered during this read clears it again. Only a
  // later read then counts as output since that phase began.
  outputSincePhase_ = true;
  for (char c : bytes) {
    take(c, now, typed);
    if (done()) return typed;
  }
  // What is left in line_ has no line end yet. This is where a waiting prompt is seen, and the
  // same text may be looked at again when more bytes arrive.
  onText(false, now, typed);
  return typed;
}

// Console bytes to text lines: escape sequences, carriage returns and other control
// characters are dropped, so prompts and markers match however the guest paints them.
void ConsoleDialogue::take(char c, Millis now, std::string& typed) {
  const auto u = static_cast<unsigned char>(c);
  switch (escape_) {
    case Escape::Esc:
      escape_ = c == '[' ? Escape::Csi : c == ']' ? Escape::Osc
              : (c == '(' || c == ')' || c == '#' || c == '%') ? Escape::Charset : Escape::None;
      return;
    case Escape::Csi:
      if (u >= 0x40 && u <= 0x7e) escape_ = Escape::None;
      return;
    case Escape::Osc:
      // BEL, or the string terminator as ESC \ or as U+009C.
      if (u == 0x07 || u == 0x9c) escape_ = Escape::None;
      else if (u == 0x1b) escape_ = Escape::OscEsc;
      return;
    case Escape::OscEsc:
      escape_ = c == '\\' ? Escape::None : Escape::Osc;
      return;
    case Escape::Charset:
      escape_ = Escape::None;
      return;
    case Escape::Lead:
      // U+0080..U+009F, the 8-bit controls, in UTF-8: CSI and OSC (and the other
      // string controls) start sequences like their 7-bit forms, the rest are dropped.
      escape_ = Escape::None;
      if (u >= 0x80 && u <= 0x9f) return startC1(u);
      line_ += '\xc2';
      break;
    case Escape::None:
      break;
  }
  if (!utf8_.empty()) {
    if (!continuesUtf8(utf8_, u)) {
      // Not valid UTF-8: the lead goes, and the bytes after it are taken as the bare
      // bytes they are (a terminal in 8-bit mode would read a 0x9B among them as CSI).
      const std::string rest = utf8_.substr(1);
      utf8_.clear();
      for (char b : rest) take(b, now, typed);
      return take(c, now, typed);
    }
    utf8_ += c;
    if (utf8_.size() < utf8Length(static_cast<unsigned char>(utf8_[0]))) return;
    line_ += utf8_;
    utf8_.clear();
  } else if (u == 0x1b) {
    escape_ = Escape::Esc;
    return;
  } else if (u == 0xc2) {
    escape_ = Escape::Lead;
    return;
  } else if (u >= 0x80 && u <= 0x9f) {
    // The 8-bit controls as single bytes, no part of a character: a hostile guest
    // may send them bare, so they are taken as the controls they would be.
    return startC1(u);
  } else if (utf8Length(u) > 1) {
    utf8_ += c;  // held until the character is whole
    return;
  } else if (c == '\n') {
    onText(true, now, typed);
    if (!trimRight(line_).empty()) lastLine_ = line_.substr(0, 200);
    line_.clear();
    consumed_ = 0;
    return;
  } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
    return;
  } else {
    line_ += c;
  }
  if (line_.size() >= kMaxLine) {
    onText(true, now, typed);
    line_.clear();
    consumed_ = 0;
  }
}

void ConsoleDialogue::startC1(unsigned char u) {
  if (u == 0x9b) escape_ = Escape::Csi;
  else if (u == 0x9d || u == 0x90 || u == 0x98 || u == 0x9e || u == 0x9f) escape_ = Escape::Osc;
}

void ConsoleDialogue::onText(bool complete, Millis now, std::string& typed) {
  if (done()) return;
  const std::string_view text = std::string_view(line_).substr(std::min(consumed_, line_.size()));
  auto use = [&](size_t end) { consumed_ += end; };
  auto enter = [&](Phase phase) {
    phase_ = phase;
    phaseSince_ = now;
    outputSincePhase_ = false;
  };
  // What ends a login at any of its steps: a refusal, or the login prompt coming back.
  auto loginRefused = [&] {
    if (contains(text, "Login incorrect"))
      fail(loginFailed("Login incorrect"));
    else if (findLoginPrompt(text))
      fail(loginFailed("the login prompt came back"));
    else
      return false;
    return true;
  };
  // A shell prompt (a waiting line, not a finished one): the account is in, set the shell up.
  auto setUpShellAtPrompt = [&] {
    if (complete || !looksLikeShellPrompt(text)) return;
    use(text.size());
    typed += setupLine();
    enter(Phase::Setup);
  };

  if (phase_ == Phase::Command) {
    if (complete && withoutTimestamp(text).starts_with("Kernel panic - not syncing"))
      return fail(fmt::format("the guest kernel panicked: {}", redact(withoutTimestamp(text))));
    if (complete) onCommandLine(text, typed);
    return;
  }

  if (complete) {
    if (auto pos = text.find("Kernel panic"); pos != std::string_view::npos)
      return fail(fmt::format("the guest kernel panicked: {}", redact(text.substr(pos))));
  }

  switch (phase_) {
    case Phase::Boot: {
      if (complete) {
        if (auto pos = text.find("ALERT!"); pos != std::string_view::npos)
          return fail(fmt::format("the guest dropped to the initramfs shell: {}", redact(trimRight(text.substr(pos)))));
      }
      if (contains(text, "(initramfs)")) return fail("the guest dropped to the initramfs shell");
      if (complete) {
        // The kernel's own words ("secureboot: Secure boot enabled") tell whether it was enforced.
        if (contains(text, "Secure boot enabled")) milestones_.secureBoot = true;
        if (contains(text, "Secure boot disabled")) milestones_.secureBoot = false;
        // OVMF's "Access Denied" and systemd-boot's "Security violation": a signature refused.
        if (!milestones_.kernel && (contains(text, "Access Denied") || contains(text, "Security violation") ||
                                    contains(text, "Security Violation")))
          return fail(fmt::format("the firmware refused to start an image: {}", redact(trimRight(text))));
      }
      if (!milestones_.kernel && kernelStarted(text)) milestones_.kernel = now;
      if (auto end = findLoginPrompt(text)) {
        milestones_.loginPrompt = now;
        use(*end);
        if (!script_.user) return succeed();
        typed += *script_.user + "\r";
        enter(Phase::User);
      }
      return;
    }
    case Phase::User: {
      if (loginRefused()) return;
      if (auto end = findPasswordPrompt(text)) {
        use(*end);
        typed += script_.password + "\r";
        enter(Phase::Password);
        return;
      }
      setUpShellAtPrompt();
      return;
    }
    case Phase::Password:
    case Phase::Setup: {
      if (loginRefused()) return;
      if (findPasswordPrompt(text))
        return fail(loginFailed(fmt::format("asked for a password again: {}", redact(trimRight(text)))));
      if (phase_ == Phase::Setup) {
        if (complete && contains(text, fmt::format("__OAK_{}_R__", script_.nonce))) {
          milestones_.loggedIn = now;
          if (script_.commands.empty()) return succeed();
          typed += startCommand(0);
          enter(Phase::Command);
        }
        return;
      }
      setUpShellAtPrompt();
      return;
    }
    case Phase::Command:
    case Phase::Finished:
      return;
  }
}

// Acts on silence, measured from the last output, so `now` must come from the same clock as in
// feed. For an unfinished "PIN: " last extended at 12000 ms, a tick at 12400 types nothing and one
// at 12500 types the password.
std::string ConsoleDialogue::tick(Millis now) {
  std::string typed;
  if (done()) return typed;
  const std::string_view tail = std::string_view(line_).substr(std::min(consumed_, line_.size()));
  if (phase_ == Phase::User && looksLikePrompt(tail) && now - lastOutput_ >= kPromptQuiet) {
    consumed_ = line_.size();
    typed += script_.password + "\r";
    phase_ = Phase::Password;
    phaseSince_ = now;
    outputSincePhase_ = false;
  } else if (phase_ == Phase::Password && outputSincePhase_ && now - lastOutput_ >= kShellQuiet) {
    // Nothing came that looks like a shell prompt; the ready marker decides.
    consumed_ = line_.size();
    typed += setupLine();
    phase_ = Phase::Setup;
    phaseSince_ = now;
    outputSincePhase_ = false;
  }
  return typed;
}

// Quiet, plain output from here on: no echo of what is typed, no prompts between
// the markers, no pager, fewer kernel messages (those need root; failure is fine).
std::string ConsoleDialogue::setupLine() const {
  return fmt::format(
      "stty -echo 2>/dev/null; PS1=''; PS2=''; PROMPT_COMMAND=''; "
      "export TERM=dumb PAGER=cat SYSTEMD_PAGER='' SYSTEMD_COLORS=0; dmesg -n 1 2>/dev/null; "
      "trap 'printf \"\\n__OAK_%s_X_%s__\\n\" {0} \"$?\"' EXIT; "
      "printf '__OAK_%s_R__\\n' {0}\r",
      script_.nonce);
}

// Three lines, so that a command ending in "&" or with a syntax error still reaches
// the end marker. The markers are printed from a format, so the echo of a typed
// line never contains them.
std::string ConsoleDialogue::startCommand(size_t index) {
  command_ = index;
  capturing_ = false;
  truncated_ = false;
  captured_.clear();
  const std::string id = markerId(script_.nonce, index);
  // The end marker's format opens with a line feed, so output without a final one does not run
  // into the marker. It must directly follow the command, because "$?" holds the status of
  // whatever ran last.
  return fmt::format("printf '__OAK_%s_B__\\n' {0}\r{1}\rprintf '\\n__OAK_%s_E_%s__\\n' {0} \"$?\"\r", id,
                     script_.commands[index]);
}

// "__OAK_<prefix>NNN__" in `line`: the status NNN, if the marker is there.
static std::optional<int> statusAfter(std::string_view line, const std::string& prefix, size_t* at = nullptr) {
  auto pos = line.find(prefix);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pos + prefix.size());
  int status = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(rest[digits])))
    status = status * 10 + (rest[digits++] - '0');
  if (digits == 0 || rest.substr(digits, 2) != "__") return std::nullopt;
  if (at) *at = pos;
  return status;
}

void ConsoleDialogue::onCommandLine(std::string_view line, std::string& typed) {
  const std::string id = markerId(script_.nonce, command_);
  // The shell itself ended (the command was `exit 3`, or killed it): nothing more
  // can run, and waiting for the end marker would wait out the timeout.
  if (auto status = statusAfter(line, fmt::format("__OAK_{}_X_", script_.nonce))) {
    while (!captured_.empty() && captured_.back() == '\n') captured_.pop_back();
    results_.push_back({script_.commands[command_], reported(captured_), *status});
    return fail(fmt::format("command `{}` ended the shell with status {}", script_.commands[command_], *status));
  }
  if (!capturing_) {
    if (contains(line, fmt::format("__OAK_{}_B__", id))) capturing_ = true;
    return;
  }
  const std::string endPrefix = fmt::format("__OAK_{}_E_", id);
  if (auto pos = line.find(endPrefix); pos != std::string_view::npos) {
    std::string_view rest = line.substr(pos + endPrefix.size());
    int status = 0;
    size_t digits = 0;
    while (digits < rest.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(rest[digits])))
      status = status * 10 + (rest[digits++] - '0');
    if (digits == 0 || rest.substr(digits, 2) != "__") return;  // not the marker after all
    captured_ += line.substr(0, pos);
    while (!captured_.empty() && captured_.back() == '\n') captured_.pop_back();
    if (truncated_) captured_ += "\n[output truncated]";
    results_.push_back({script_.commands[command_], reported(captured_), status});
    captured_.clear();
    if (command_ + 1 < script_.commands.size()) {
      typed += startCommand(command_ + 1);
    } else {
      finishCommands();
    }
    return;
  }
  if (captured_.size() + line.size() + 1 > kMaxOutput) {
    truncated_ = true;
    return;
  }
  captured_.append(line);
  captured_ += '\n';
}

// A failed command does not stop the ones after it, so the verdict is formed here. With statuses
// 0, 2 and 1 the error names the second command and adds "(2 of 3 commands failed)".
void ConsoleDialogue::finishCommands() {
  size_t failed = 0;
  const CommandResult* first = nullptr;
  for (const auto& r : results_) {
    if (r.exitStatus == 0) continue;
    if (!first) first = &r;
    ++failed;
  }
  if (!first) return succeed();
  std::string message = fmt::format("command `{}` exited with status {}", first->command, first->exitStatus);
  if (failed > 1) message += fmt::format(" ({} of {} commands failed)", failed, results_.size());
  fail(message);
}

void ConsoleDialogue::machineEnded(std::string_view how, std::string_view detail) {
  // Once the dialogue has its verdict, the end of the machine is expected and must not replace it.
  if (done()) return;
  std::string message = fmt::format("QEMU exited early ({}) while waiting for {}", how, waitingFor());
  if (!detail.empty()) message += fmt::format(": {}", redact(detail));
  fail(message);
}

void ConsoleDialogue::timedOut(Millis after) {
  if (done()) return;
  std::string message = fmt::format("timed out after {} s waiting for {}",
                                    std::chrono::duration_cast<std::chrono::seconds>(after).count(), waitingFor());
  // An unfinished line is preferred, because it is often the prompt the guest is stuck at; the
  // last finished line serves when there is none.
  std::string_view last = trimRight(line_).empty() ? std::string_view(lastLine_) : std::string_view(line_).substr(0, 200);
  last = trimRight(last);
  if (!milestones_.firstOutput) {
    message += " (no console output at all)";
  } else if (!last.empty()) {
    message += fmt::format("; last console line: \"{}\"", redact(last));
  }
  fail(message);
}

std::string ConsoleDialogue::loginFailed(std::string_view why) const {
  return fmt::format("login as {} failed: {}", script_.user.value_or(""), why);
}

void ConsoleDialogue::succeed() {
  phase_ = Phase::Finished;
  outcome_ = Outcome::Succeeded;
}

void ConsoleDialogue::fail(std::string message) {
  phase_ = Phase::Finished;
  outcome_ = Outcome::Failed;
  // Often quotes a console line or QEMU's last words.
  error_ = base::terminalSafe(message);
}

}  // namespace oak::vm
