// The serial-console dialogue fed transcripts: milestones, prompts in several
// languages, login failures, panics, the initramfs shell, hangs, command results,
// and the password kept out of everything it reports.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vm/console_dialogue.h"

using namespace oak::vm;
using namespace std::chrono_literals;

namespace {

// A fixed nonce lets the tests spell out the markers in advance, such as __OAK_N0NCE_R__ once the
// shell is set up.
constexpr const char* kNonce = "N0NCE";
constexpr const char* kSecret = "s3cr3t-Pw";

// The text stops before the login prompt, so each test can add "vm login: " or something else in
// its place. Some tests cut it at byte offsets 40 and 100, so a change in the first lines moves
// those cuts.
const std::string kBoot =
    "SeaBIOS (version 1.16.2-debian-1.16.2-1)\r\n"
    "Booting from Hard Disk...\r\n"
    "\x1b[2J\x1b[01;01H  Booting `Debian GNU/Linux'\r\n\r\n"
    "[    0.000000] Linux version 6.12.117+deb13-amd64 (debian-kernel@lists.debian.org)\r\n"
    "[    3.100000] Run /init as init process\r\n"
    "\r\nDebian GNU/Linux 13 vm ttyS0\r\n\r\n";

// Without commands the script ends in success as soon as the shell has answered the set-up line.
DialogueScript loginScript(std::vector<std::string> commands = {}) {
  return DialogueScript{.user = "debian", .password = kSecret, .commands = std::move(commands), .nonce = kNonce};
}

// A guest that answers what the dialogue types the way getty, login and a shell do.
struct FakeGuest {
  std::string password = kSecret;
  std::string passwordPrompt = "Password: ";
  // The colour codes are part of the prompt, so the dialogue has to see past them to recognise it.
  std::string shellPrompt = "\x1b[01;32mdebian@vm\x1b[00m:~$ ";
  // Keyed by the exact line typed, with the output and the exit status as the value. In the printf
  // key the backslash and n are two characters, as a user would type them, and its output has no
  // line end of its own.
  std::map<std::string, std::pair<std::string, int>> commands = {
      {"id", {"uid=1000(debian) gid=1000(debian) groups=1000(debian),27(sudo)\r\n", 0}},
      {"false", {"", 1}},
      {"printf 'a\\nb'", {"a\r\nb", 0}},
      {"echo the password", {std::string("it is ") + kSecret + "\r\n", 0}},
  };
  bool echoCommands = false;  // a shell that kept echoing despite stty -echo
  bool passwordless = false;
  std::vector<std::string> lines;
  // Plays the part of the shell's $?: set by each command and read when the end marker is printed.
  int status = 0;
  enum { Login, Password, Shell } state = Login;

  // Splits what was typed at each carriage return, as the Enter key would send it, and joins the
  // answers in order. Text after the last carriage return is dropped, not kept for the next call.
  std::string answer(const std::string& typed) {
    std::string out;
    size_t start = 0;
    for (size_t cr = typed.find('\r'); cr != std::string::npos; cr = typed.find('\r', start)) {
      out += line(typed.substr(start, cr - start));
      start = cr + 1;
    }
    return out;
  }

  std::string line(const std::string& l) {
    // Every line is noted before it is judged, the password included, so tests can check what was
    // typed and in which order.
    lines.push_back(l);
    switch (state) {
      case Login:
        if (passwordless) {
          state = Shell;
          return l + "\r\n" + shellPrompt;
        }
        state = Password;
        return l + "\r\n" + passwordPrompt;
      case Password:
        // The answers in this state do not repeat the typed line, as a real login does not echo a
        // password. A wrong one leads back to the login prompt in the same chunk of output.
        if (l != password) {
          state = Login;
          return "\r\n\r\nLogin incorrect\r\nvm login: ";
        }
        state = Shell;
        return "\r\nLast login: Sun Dec 21 10:00:00 UTC 2025 on ttyS0\r\nLinux vm 6.12.117+deb13-amd64\r\n\r\n" +
               shellPrompt;
      case Shell:
        break;
    }
    // An echoed marker command still has %s where the printed marker has the nonce, so the two
    // texts differ and the dialogue can tell them apart.
    std::string echo = echoCommands ? l + "\r\n" : "";
    // Starts two characters after the last quote, past the quote and one space. With a line that
    // ends in "' N0NCE_0 x", arg(0) is N0NCE_0 and arg(1) is x. It is called just for lines that
    // have a quoted format.
    auto arg = [&](size_t n) {  // the n-th word after the format
      size_t pos = l.rfind('\'');
      std::string rest = l.substr(pos + 2);
      for (size_t i = 0; i < n; ++i) rest = rest.substr(rest.find(' ') + 1);
      return rest.substr(0, rest.find(' '));
    };
    // This line is echoed whatever echoCommands says, because echo is still on while it is being
    // typed.
    if (l.rfind("stty -echo", 0) == 0) return l + "\r\n__OAK_" + arg(0) + "_R__\r\n";
    if (l.rfind("printf '__OAK_%s_B__", 0) == 0) return echo + "__OAK_" + arg(0) + "_B__\r\n";
    // The marker's format begins with a line break so that it starts on its own line even after
    // output without one, such as the "a\r\nb" of the printf command.
    if (l.rfind("printf '\\n__OAK_%s_E_", 0) == 0)
      return echo + "\r\n__OAK_" + arg(0) + "_E_" + std::to_string(status) + "__\r\n";
    auto it = commands.find(l);
    if (it == commands.end()) {
      // 127 is the status a shell gives for a command it cannot find.
      status = 127;
      return echo + "sh: " + l + ": not found\r\n";
    }
    // The marker lines return further up, so they leave this status alone until the end marker has
    // reported it.
    status = it->second.second;
    return echo + it->second.first;
  }
};

// Runs the dialogue against the guest: boot text at 1 s, then every 100 ms the
// guest's answer to what was typed, or silence, for at most 40 s.
struct Conversation {
  ConsoleDialogue dialogue;
  FakeGuest guest;
  Millis now{0};

  explicit Conversation(DialogueScript script) : dialogue(std::move(script)) {}

  // The clock is a plain number, so nothing sleeps. In an ordinary login the boot text comes at
  // 1000 ms, the password prompt at 1100, the shell prompt at 1200 and the set-up marker at 1300.
  void run(const std::string& boot = kBoot + "vm login: ") {
    now = 1000ms;
    std::string typed = dialogue.feed(boot, now);
    while (!dialogue.done() && now < 40s) {
      std::string answer = typed.empty() ? "" : guest.answer(typed);
      now += 100ms;
      // Silence becomes a tick, which is what lets the dialogue's quiet periods run out. If it
      // never finishes, the loop ends at 40 s and the test's check of the outcome fails.
      typed = answer.empty() ? dialogue.tick(now) : dialogue.feed(answer, now);
    }
  }
};

}  // namespace

TEST(ConsoleDialogue, ReachesTheLoginPromptAndNotesTheMilestones) {
  // With no user in the script the login prompt itself is the goal, so nothing is typed and
  // reaching it is success.
  ConsoleDialogue d(DialogueScript{.nonce = kNonce});
  EXPECT_EQ(d.feed(kBoot.substr(0, 40), 300ms), "");
  EXPECT_EQ(d.feed(kBoot.substr(40, 60), 2000ms), "");  // GRUB's "Booting `...'"
  EXPECT_EQ(d.feed(kBoot.substr(100), 4000ms), "");
  EXPECT_EQ(d.waitingFor(), "the login prompt");
  // A console message printed over the waiting prompt does not hide it.
  EXPECT_EQ(d.feed("vm log", 40000ms), "");
  EXPECT_FALSE(d.done());
  // The prompt arrives in two pieces, "vm log" and "in: ", with a kernel message on the same line.
  // It must be put together across calls and found even though it does not end the text.
  EXPECT_EQ(d.feed("in: [   41.2] random: crng init done\r\n", 41000ms), "");
  EXPECT_EQ(d.outcome(), Outcome::Succeeded);
  EXPECT_EQ(d.milestones().firstOutput, 300ms);
  // The second piece ends inside the boot menu's line, at "Booting `Debian G". That is enough for
  // the milestone, which keeps this time when "Linux version" follows at 4000 ms.
  EXPECT_EQ(d.milestones().kernel, 2000ms);
  EXPECT_EQ(d.milestones().loginPrompt, 41000ms);
  EXPECT_FALSE(d.milestones().loggedIn);
}

TEST(ConsoleDialogue, LogsInRunsCommandsAndReportsEachResult) {
  Conversation c(loginScript({"id", "printf 'a\\nb'", "false", "echo the password"}));
  c.run();
  // "false" is the third of four commands. The dialogue still runs the fourth and keeps all four
  // results, then fails with the name of the one that went wrong.
  ASSERT_EQ(c.dialogue.outcome(), Outcome::Failed) << c.dialogue.error();
  EXPECT_EQ(c.dialogue.error(), "command `false` exited with status 1");
  ASSERT_EQ(c.dialogue.results().size(), 4u);
  EXPECT_EQ(c.dialogue.results()[0].command, "id");
  // The guest sent a final "\r\n", which is cut off. Line ends inside the output become plain
  // "\n", as the next result shows.
  EXPECT_EQ(c.dialogue.results()[0].output, "uid=1000(debian) gid=1000(debian) groups=1000(debian),27(sudo)");
  EXPECT_EQ(c.dialogue.results()[0].exitStatus, 0);
  EXPECT_EQ(c.dialogue.results()[1].output, "a\nb");  // no trailing newline of its own
  EXPECT_EQ(c.dialogue.results()[2].output, "");
  EXPECT_EQ(c.dialogue.results()[2].exitStatus, 1);
  EXPECT_EQ(c.dialogue.results()[3].output, "it is ********");
  EXPECT_TRUE(c.dialogue.milestones().loggedIn);
  // The user at the login prompt, the password at its prompt, then the shell set-up.
  ASSERT_GE(c.guest.lines.size(), 3u);
  EXPECT_EQ(c.guest.lines[0], "debian");
  EXPECT_EQ(c.guest.lines[1], kSecret);
  EXPECT_EQ(c.guest.lines[2].rfind("stty -echo", 0), 0u);

  Conversation good(loginScript({"id"}));
  good.guest.echoCommands = true;  // typed lines echoed back must not be taken for markers
  good.run();
  EXPECT_EQ(good.dialogue.outcome(), Outcome::Succeeded) << good.dialogue.error();
  ASSERT_EQ(good.dialogue.results().size(), 1u);
  EXPECT_EQ(good.dialogue.results()[0].exitStatus, 0);
  // With echo on, the typed "id" stands in the output ahead of the real answer, so the check looks
  // for the answer at the start of a later line.
  EXPECT_NE(good.dialogue.results()[0].output.find("\nuid=1000(debian)"), std::string::npos) << good.dialogue.results()[0].output;
}

TEST(ConsoleDialogue, RecognisesPasswordPromptsInOtherLanguages) {
  for (const char* prompt : {"Password: ", "Passwort: ", "Mot de passe : ", "Kennwort:", "Contraseña: ",
                             "Пароль: ", "パスワード: ", "debian's password: "}) {
    Conversation c(loginScript());
    c.guest.passwordPrompt = prompt;
    c.run();
    EXPECT_EQ(c.dialogue.outcome(), Outcome::Succeeded) << prompt << ": " << c.dialogue.error();
    // 1300 ms is boot at 1000 plus three answers at 100 ms each. A prompt that was not recognised
    // would add the quiet period and give a later time.
    EXPECT_EQ(c.dialogue.milestones().loggedIn, 1300ms) << prompt << ": typed at once, no waiting";
  }
}

TEST(ConsoleDialogue, AnUnknownPromptCountsAfterTheConsoleFallsQuiet) {
  ConsoleDialogue d(loginScript());
  EXPECT_EQ(d.feed(kBoot + "vm login: ", 1000ms), "debian\r");
  EXPECT_EQ(d.feed("debian\r\nGeheimwort eingeben: ", 1100ms), "");
  // The wait is tested at its edge: one millisecond short of kPromptQuiet nothing is typed, and at
  // exactly kPromptQuiet the password goes out.
  EXPECT_EQ(d.tick(1100ms + ConsoleDialogue::kPromptQuiet - 1ms), "");
  EXPECT_EQ(d.tick(1100ms + ConsoleDialogue::kPromptQuiet), std::string(kSecret) + "\r");
  EXPECT_EQ(d.waitingFor(), "a shell prompt");

  // A line that merely ends in a colon while output goes on is no prompt.
  ConsoleDialogue busy(loginScript());
  busy.feed(kBoot + "vm login: ", 1000ms);
  EXPECT_EQ(busy.feed("debian\r\n[   50.0] systemd[1]: ", 1100ms), "");
  // The new text finishes the line that ended in a colon, so it no longer stands as an open
  // prompt. The tick at 5000 ms, 3.6 s later, therefore types nothing.
  EXPECT_EQ(busy.feed("Started getty.\r\n", 1400ms), "");
  EXPECT_EQ(busy.tick(5000ms), "");
  EXPECT_EQ(busy.waitingFor(), "the password prompt");
}

TEST(ConsoleDialogue, ShellPromptsItDoesNotKnowAndPasswordlessLogins) {
  // A prompt of its own shape: after a quiet spell the set-up line is tried, and
  // its marker proves the shell.
  Conversation fancy(loginScript({"id"}));
  fancy.guest.shellPrompt = "\xe2\x9d\xaf ";
  fancy.run();
  EXPECT_EQ(fancy.dialogue.outcome(), Outcome::Succeeded) << fancy.dialogue.error();
  // The shell prompt arrives at 1200 ms. The set-up line waits for kShellQuiet from there, so the
  // login cannot be noted any earlier.
  EXPECT_GE(*fancy.dialogue.milestones().loggedIn, 1200ms + ConsoleDialogue::kShellQuiet);

  Conversation open(loginScript({"id"}));
  open.guest.passwordless = true;
  open.run();
  EXPECT_EQ(open.dialogue.outcome(), Outcome::Succeeded) << open.dialogue.error();
  EXPECT_EQ(open.guest.lines.size(), 5u) << "user, set-up and the three lines of the command; no password";
}

TEST(ConsoleDialogue, FailedLoginsEndAtOnce) {
  Conversation wrong(loginScript({"id"}));
  wrong.guest.password = "other";
  // The guest's answer holds both "Login incorrect" and a new login prompt. The refusal is the
  // reason reported, and the user name must not be typed again.
  wrong.run();
  EXPECT_EQ(wrong.dialogue.outcome(), Outcome::Failed);
  EXPECT_EQ(wrong.dialogue.error(), "login as debian failed: Login incorrect");
  EXPECT_EQ(wrong.guest.lines.size(), 2u) << "nothing typed after the refusal";

  // A translated refusal still brings the login prompt back.
  ConsoleDialogue d(loginScript());
  d.feed(kBoot + "vm login: ", 1000ms);
  d.feed("debian\r\nPasswort: ", 1100ms);
  EXPECT_EQ(d.feed("\r\nAnmeldung fehlgeschlagen\r\nvm login: ", 4000ms), "");
  EXPECT_EQ(d.error(), "login as debian failed: the login prompt came back");

  // An expired password asks again instead of giving a shell.
  ConsoleDialogue expired(loginScript());
  expired.feed(kBoot + "vm login: ", 1000ms);
  expired.feed("debian\r\nPassword: ", 1100ms);
  // The word "password" also occurs in the sentences before the prompt. What ends up in the error
  // is the open last line, without its trailing space.
  expired.feed("\r\nYou are required to change your password immediately (administrator enforced).\r\n"
               "Changing password for debian.\r\nCurrent password: ", 1500ms);
  EXPECT_EQ(expired.error(), "login as debian failed: asked for a password again: Current password:");
}

TEST(ConsoleDialogue, PanicsAndTheInitramfsShellAreFailures) {
  // The kernel's time stamp is cut from the reported line. The second case is known by its ALERT
  // line, which is quoted. The third has just the "(initramfs)" prompt, so its error has no
  // detail.
  struct {
    std::string transcript;
    std::string error;
  } cases[] = {
      {"[    2.5] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n",
       "the guest kernel panicked: Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"},
      {"Gave up waiting for root file system device.\r\nALERT!  /dev/sda1 does not exist.  Dropping to a shell!\r\n",
       "the guest dropped to the initramfs shell: ALERT!  /dev/sda1 does not exist.  Dropping to a shell!"},
      {"BusyBox v1.37.0 (Debian 1:1.37.0-6) built-in shell (ash)\r\n(initramfs) ",
       "the guest dropped to the initramfs shell"},
  };
  for (const auto& c : cases) {
    ConsoleDialogue d(loginScript());
    d.feed(kBoot, 1000ms);
    EXPECT_EQ(d.feed(c.transcript, 9000ms), "");
    EXPECT_EQ(d.outcome(), Outcome::Failed);
    EXPECT_EQ(d.error(), c.error);
  }

  // Words in a command's output are only output; a real panic on the console still counts.
  Conversation grep(loginScript({"grep panic log"}));
  grep.guest.commands["grep panic log"] = {"log: Kernel panic seen yesterday\r\n(initramfs) ALERT!\r\n", 0};
  grep.run();
  EXPECT_EQ(grep.dialogue.outcome(), Outcome::Succeeded) << grep.dialogue.error();
  Conversation dies(loginScript({"crash"}));
  // The command reports status 0, so the failure can come from the panic line alone. Unlike the
  // grep output, it has a kernel time stamp and the words "- not syncing".
  dies.guest.commands["crash"] = {"[  99.1] Kernel panic - not syncing: Fatal exception\r\n", 0};
  dies.run();
  EXPECT_EQ(dies.dialogue.error(), "the guest kernel panicked: Kernel panic - not syncing: Fatal exception");
}

TEST(ConsoleDialogue, HangsAndEarlyExitsSayWhatWasAwaited) {
  ConsoleDialogue silent(loginScript());
  silent.timedOut(300s);
  EXPECT_EQ(silent.error(), "timed out after 300 s waiting for the login prompt (no console output at all)");

  ConsoleDialogue stuck(loginScript());
  // The text ends in an empty line, which is passed over when the last console line is chosen for
  // the message.
  stuck.feed(kBoot + "Loading initial ramdisk ...\r\n\r\n", 2000ms);
  // The time is given in whole seconds, so 300500 ms reads as 300 s.
  stuck.timedOut(300500ms);
  EXPECT_EQ(stuck.error(),
            "timed out after 300 s waiting for the login prompt; last console line: \"Loading initial ramdisk ...\"");

  ConsoleDialogue d(loginScript({"id", "sleep 1000"}));
  d.feed(kBoot + "vm login: ", 1000ms);
  d.feed("debian\r\nPassword: ", 1100ms);
  d.feed("\r\ndebian@vm:~$ ", 1200ms);
  // One chunk carries the shell's ready marker and the whole first command. In the markers the
  // number after the nonce is the command's index, and the last 0 of the end marker is its exit
  // status. The dialogue moves on to the second command by itself.
  d.feed("__OAK_N0NCE_R__\r\n__OAK_N0NCE_0_B__\r\nuid=0(root)\r\n\r\n__OAK_N0NCE_0_E_0__\r\n", 1300ms);
  EXPECT_EQ(d.waitingFor(), "the end of `sleep 1000`");
  d.timedOut(60s);
  EXPECT_EQ(d.error(), "timed out after 60 s waiting for the end of `sleep 1000`; last console line: \"__OAK_N0NCE_0_E_0__\"");
  // Results gathered before the time-out are kept.
  EXPECT_EQ(d.results().size(), 1u);

  ConsoleDialogue gone(loginScript());
  gone.feed("SeaBIOS\r\n", 100ms);
  gone.machineEnded("exit status 1", "qemu-system-x86_64: -drive file=/x.img: Could not open");
  EXPECT_EQ(gone.error(), "QEMU exited early (exit status 1) while waiting for the login prompt: "
                          "qemu-system-x86_64: -drive file=/x.img: Could not open");
}

TEST(ConsoleDialogue, ThePasswordStaysOutOfWhatItReports) {
  // A broken guest echoes the password and prints it back in a prompt and in an error.
  ConsoleDialogue d(loginScript());
  d.feed(kBoot + "vm login: ", 1000ms);
  d.feed("debian\r\nPassword: ", 1100ms);
  // The second password prompt ends the login in failure, and the error quotes that prompt, which
  // contains the secret.
  d.feed(std::string(kSecret) + "\r\nCurrent password for " + kSecret + ": ", 1200ms);
  EXPECT_EQ(d.outcome(), Outcome::Failed);
  EXPECT_EQ(d.error().find(kSecret), std::string::npos) << d.error();
  EXPECT_NE(d.error().find("********"), std::string::npos) << d.error();
  // Each occurrence becomes eight stars, though the secret has nine characters, so the mask does
  // not give away its length. Two occurrences side by side give sixteen.
  EXPECT_EQ(maskSecret("a s3cr3t-Pws3cr3t-Pw b", kSecret), "a **************** b");

  // The user's own words are no guest text: a password equal to the user name
  // still masks the guest's output, not the name in the tool's message.
  Conversation same(DialogueScript{.user = "debian", .password = "debian", .commands = {"id"}, .nonce = kNonce});
  // The fake guest expects kSecret by default, so it must be told the new password or the login
  // would fail.
  same.guest.password = "debian";
  same.run();
  EXPECT_EQ(same.dialogue.results().at(0).output.rfind("uid=1000(********)", 0), 0u);
  ConsoleDialogue refused(DialogueScript{.user = "debian", .password = "debian", .nonce = kNonce});
  refused.feed(kBoot + "vm login: ", 1000ms);
  refused.feed("debian\r\nPassword: ", 1100ms);
  refused.feed("\r\nLogin incorrect\r\n", 4000ms);
  EXPECT_EQ(refused.error(), "login as debian failed: Login incorrect");
  // An empty string is found at every position of a text, so an empty secret has to leave the text
  // as it is.
  EXPECT_EQ(maskSecret("nothing", ""), "nothing");
}

TEST(ConsoleDialogue, LongOutputIsBounded) {
  Conversation c(loginScript({"yes"}));
  std::string lots;
  // The lines alone come to more than 1 MiB, and the 200000 characters after them have no line
  // end. Both ways of growing must be bounded while the end marker is still found.
  for (int i = 0; i < 17000; ++i) lots += "y y y y y y y y y y y y y y y y y y y y y y y y y y y y y y y y y\r\n";
  c.guest.commands["yes"] = {lots + std::string(200000, 'z'), 0};  // and one line without an end
  c.run();
  ASSERT_EQ(c.dialogue.outcome(), Outcome::Succeeded) << c.dialogue.error();
  const std::string& out = c.dialogue.results()[0].output;
  // The 32 bytes above 1 MiB leave room for the notice, which takes 19.
  EXPECT_LE(out.size(), 1024u * 1024u + 32u);
  EXPECT_TRUE(out.ends_with("\n[output truncated]")) << out.substr(out.size() - 40);
}

// The 8-bit controls in UTF-8 (CSI U+009B, OSC U+009D with its terminators) are
// stripped like ESC [ and ESC ]; other characters from that lead byte stay.
TEST(ConsoleDialogue, EightBitControlsAreStrippedLikeTheSevenBitOnes) {
  ConsoleDialogue d(loginScript({"id", "sleep 1000"}));
  d.feed(kBoot + "vm login: ", 1000ms);
  d.feed("debian\r\nPassword: ", 1100ms);
  d.feed("\r\ndebian@vm:~$ ", 1200ms);
  d.feed("__OAK_N0NCE_R__\r\n__OAK_N0NCE_0_B__\r\n\xc2\x9b" "31mred\xc2\x9b" "0m \xc2\x9d" "0;title\x07" "caf\xc3\xa9 "
         "\xc2\xb0" "C\xc2\x9d" "2;t\xc2\x9c" "\xc2\x85" "end\r\n__OAK_N0NCE_0_E_0__\r\n",
         1300ms);
  ASSERT_EQ(d.results().size(), 1u);
  EXPECT_EQ(d.results()[0].output, "red caf\xc3\xa9 \xc2\xb0" "Cend");
  d.feed("\xc2\x9b" "2J\xc2\x9d" "0;x\xc2\x9c" "stuck here\r\n", 1400ms);
  d.timedOut(60s);
  EXPECT_EQ(d.error(), "timed out after 60 s waiting for the end of `sleep 1000`; last console line: \"stuck here\"");
}

// The same controls as bare bytes, which are no valid UTF-8, are stripped as the
// controls a terminal in 8-bit mode takes them for: a bare 0x9B starts a CSI, 0x9D
// an OSC, and another is dropped. A 0x9B inside a whole character stays; in a
// character cut short it is bare again.
TEST(ConsoleDialogue, BareEightBitControlsAreStrippedLikeTheirUtf8Forms) {
  struct Case {
    const char* name;
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"CSI", "\x9b" "31mred\x9b" "0m!", "red!"},
      {"OSC to BEL and to ST", "a\x9d" "0;title\x07" "b\x9d" "2;t\x9c" "c", "abc"},
      {"other C1 bytes", "a\x85" "b\x8e" "c\x9a" "d", "abcd"},
      {"inside whole characters", "\xe2\x9b\x80 \xed\x9b\x80 \xf0\x9f\x9b\x91", "\xe2\x9b\x80 \xed\x9b\x80 \xf0\x9f\x9b\x91"},
      {"a character cut short", "x\xe2\x9b" "1my", "xy"},
      {"an overlong lead", "x\xe0\x9b" "1my", "xy"},
      {"a lead before an escape", "x\xe2\x1b[2Jy", "xy"},
      {"two-byte characters and bare text bytes", "caf\xc3\xa9 \xc2\xb0 \xa0", "caf\xc3\xa9 \xc2\xb0 \xef\xbf\xbd"},
      {"bidi controls", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleDialogue d(loginScript({"id", "sleep 1000"}));
    d.feed(kBoot + "vm login: ", 1000ms);
    d.feed("debian\r\nPassword: ", 1100ms);
    d.feed("\r\ndebian@vm:~$ ", 1200ms);
    d.feed("__OAK_N0NCE_R__\r\n__OAK_N0NCE_0_B__\r\n" + c.sent + "\r\n__OAK_N0NCE_0_E_0__\r\n", 1300ms);
    ASSERT_EQ(d.results().size(), 1u);
    EXPECT_EQ(d.results()[0].output, c.kept);
  }
}

// A command that ends the shell ends the check at once, with the shell's status.
TEST(ConsoleDialogue, TheShellEndingEndsTheCheck) {
  ConsoleDialogue d(loginScript({"exit 3", "id"}));
  d.feed(kBoot + "vm login: ", 1000ms);
  d.feed("debian\r\nPassword: ", 1100ms);
  d.feed("\r\ndebian@vm:~$ ", 1200ms);
  d.feed("__OAK_N0NCE_R__\r\n__OAK_N0NCE_0_B__\r\nlogout\r\n\r\n__OAK_N0NCE_X_3__\r\n", 1300ms);
  EXPECT_TRUE(d.done());
  EXPECT_EQ(d.error(), "command `exit 3` ended the shell with status 3");
  ASSERT_EQ(d.results().size(), 1u);
  EXPECT_EQ(d.results()[0].exitStatus, 3);
  EXPECT_EQ(d.results()[0].output, "logout");
}

// The kernel's line says whether Secure Boot was enforcing; a signature the firmware or
// systemd-boot refuses ends the check at once with its line, before any kernel starts.
TEST(ConsoleDialogue, SecureBootIsNotedAndARefusedImageEndsTheCheck) {
  struct {
    std::string transcript;
    std::optional<bool> enforcing;
  } noted[] = {
      {"[    0.000000] secureboot: Secure boot enabled\r\n", true},
      {"[    0.000000] secureboot: Secure boot disabled\r\n", false},
      {"", std::nullopt},
  };
  for (const auto& c : noted) {
    ConsoleDialogue d(DialogueScript{.nonce = kNonce});
    d.feed(kBoot.substr(0, 100) + c.transcript + kBoot.substr(100) + "vm login: ", 1000ms);
    EXPECT_EQ(d.outcome(), Outcome::Succeeded) << d.error();
    EXPECT_EQ(d.milestones().secureBoot, c.enforcing) << c.transcript;
  }
  const std::string refusals[] = {
      "BdsDxe: failed to load Boot0001 \"UEFI QEMU HARDDISK QM00001 \" from PciRoot(0x0)/Pci(0x3,0x0): Access Denied",
      "Error loading \\EFI\\Linux\\oakrune-6.12.1.efi: Security violation",
  };
  for (const auto& line : refusals) {
    ConsoleDialogue d(loginScript());
    EXPECT_EQ(d.feed("BdsDxe: loading Boot0001\r\n" + line + "\r\n", 3000ms), "");
    EXPECT_EQ(d.outcome(), Outcome::Failed);
    EXPECT_EQ(d.error(), "the firmware refused to start an image: " + line);
  }
}
