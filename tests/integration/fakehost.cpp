/*
 * Builds a throwaway directory below /tmp, points a child process's PATH at it, and reads back
 * what the fake programs there recorded. The directory is the only state the fixture's methods
 * share: links in bin and sbin choose which fakes exist, files in responses choose their answers,
 * and each subdirectory of calls holds one recorded call. Links and answers therefore have to be
 * in place before run(), and calls() is read after it. run() forks the binary with an environment
 * built from scratch and collects its output through files in the same directory.
 */
#include "fakehost.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace oak::testing {
namespace {

constexpr int kRunTimeoutSeconds = 120;  // a hung tool fails the test instead of the suite

// A variable that is set but empty counts as unset.
std::string testUser() {
  const char* u = std::getenv("OAK_TEST_USER");
  return u && *u ? u : "oaktest";
}

}  // namespace

// Arguments are joined without quoting, so one argument "a b" and two arguments "a" and "b" give
// the same line; compare args where that matters.
std::string Call::line() const {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

std::vector<std::string> lines(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.line());
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(std::string_view haystack, std::string_view needle) {
  // An empty needle matches everywhere and would never move the search forward, so it is answered
  // before the loop.
  if (needle.empty()) return 0;
  size_t n = 0;
  // Resuming after the whole match keeps matches from overlapping: "aa" in "aaaa" is found at 0
  // and 2, which counts 2.
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

bool processGone(const std::string& pidFile) {
  const std::string text = readText(pidFile);
  if (text.empty()) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  // 600 rounds of 50 ms give the process about 30 seconds to disappear.
  for (int i = 0; i < 600; ++i) {
    // Signal 0 delivers nothing and only tests for existence. EPERM would mean the process exists
    // under another user, so only ESRCH counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

FakeHost::FakeHost() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array. It
  // creates the directory with mode 0700, which the chmod below opens to the ordinary user.
  char tmpl[] = "/tmp/oak-it-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  for (const char* sub : {"bin", "sbin", "calls", "responses", "fakes"}) fs::create_directories(path(sub));
  for (const auto& entry : fs::directory_iterator(OAKRUNE_FAKES_DIR))
    fs::copy_file(entry.path(), path("fakes/" + entry.path().filename().string()));
  // The ordinary user must be able to record calls and read answers.
  for (const char* sub : {"bin", "sbin", "calls", "responses", "fakes"}) ::chmod(path(sub).c_str(), 0777);
  install({"bwrap"});
}

FakeHost::~FakeHost() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) {
    // Trees made by a real privileged tool (rootfs copies) may need more rights.
    std::string cmd = "sudo -n rm -rf '" + dir_ + "' 2>/dev/null";
    // With -n sudo fails instead of waiting for a password, and a failed cleanup does not fail the
    // test.
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
}

std::string FakeHost::path(std::string_view relative) const { return dir_ + "/" + std::string(relative); }

void FakeHost::install(const std::vector<std::string>& programs) { installIn("bin", programs); }

void FakeHost::installInSystemDir(const std::vector<std::string>& programs) { installIn("sbin", programs); }

void FakeHost::installIn(const std::string& dir, const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    // A program with a fake of its own (sudo, nsenter, unshare) gets that one.
    const bool own = p != "lib.sh" && p != "fake" && fs::exists(path("fakes/" + p));
    std::string target = path(own ? "fakes/" + p : "fakes/fake");
    std::string link = path(dir + "/" + p);
    std::error_code ec;
    // create_symlink fails on an existing name, so the old link goes first. This lets a program be
    // installed again, or replace one from installReal(); only the link is removed, not its
    // target.
    fs::remove(link, ec);
    fs::create_symlink(target, link);
  }
}

void FakeHost::installReal(const std::string& program) {
  // The caching-proxy probe would reach private-network addresses: no test may
  // ever hand the tool a real curl. Only the sandbox's bin is on its PATH.
  if (program == "curl") throw std::logic_error("a real curl must never be on the tool's PATH in tests");
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string real = std::string(d) + program;
    if (::access(real.c_str(), X_OK) == 0) {
      std::error_code ec;
      fs::remove(path("bin/" + program), ec);
      fs::create_symlink(real, path("bin/" + program));
      return;
    }
  }
  throw std::runtime_error("no real program " + program);
}

void FakeHost::respond(const std::string& program, const std::string& bashSnippet) {
  // Writing truncates the file, so a later answer for the same program replaces the earlier one.
  writeFile("responses/" + program, bashSnippet + "\n");
}

std::string FakeHost::writeFile(std::string_view relative, std::string_view content) {
  std::string p = path(relative);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(p.c_str(), 0644);
  return p;
}

bool FakeHost::canRunAsOrdinaryUser() {
  if (::geteuid() != 0) return false;
  const passwd* pw = ::getpwnam(testUser().c_str());
  if (!pw) return false;
  // A checkout below a directory the user cannot enter (such as /root) cannot
  // be run as that user: such tests skip instead of failing.
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Dropping root cannot be undone within a process, so a child tries the access as the user and
  // reports through its exit code, while the parent stays root.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The user id goes last: after setuid the process has no right left to change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(1);
    _exit(::access(OAKRUNE_BINARY, X_OK) == 0 && ::access(OAKRUNE_FAKES_DIR, R_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // A failed fork is caught before waitpid, where a pid of -1 would mean any child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunResult FakeHost::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, RunAs as,
                        const std::string& cwd, const std::optional<std::string>& stdinData) const {
  RunResult result;
  std::string outPath = path(".out"), errPath = path(".err");
  std::string inPath = "/dev/null";
  if (stdinData) {
    inPath = path(".in");
    // The temporary stream closes at the end of this statement, so the input is complete before
    // the child opens it.
    std::ofstream(inPath, std::ios::binary | std::ios::trunc) << *stdinData;
  }
  const passwd* pw = nullptr;
  if (as == RunAs::OrdinaryUser) {
    pw = ::getpwnam(testUser().c_str());
    if (!pw) throw std::runtime_error("no ordinary test user");
  }

  std::vector<std::string> envStore = {
      "PATH=" + path("bin"),
      // The host's own system directories stay out of reach, as PATH keeps its bin.
      "OAKRUNE_SYSTEM_DIRS=" + systemDir(),
      "HOME=" + (pw ? std::string(pw->pw_dir) : dir_),
      "FAKE_HOST_DIR=" + dir_,
      "LANG=C.UTF-8",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (const char* v = std::getenv(keep)) envStore.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env) {
    // Matching the name with its "=" keeps PATH from matching a longer name such as PATHS. A
    // test's value thus replaces the default instead of adding a second entry.
    auto it = std::find_if(envStore.begin(), envStore.end(), [&](const std::string& e) { return e.rfind(k + "=", 0) == 0; });
    if (it != envStore.end()) *it = k + "=" + v; else envStore.push_back(k + "=" + v);
  }

  std::vector<std::string> argvStore = {OAKRUNE_BINARY};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // These pointers refer into argvStore and envStore, which must not change from here until
  // execve. Both arrays need the closing null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The files are opened before the user is switched, so the ordinary user needs no write access
    // to the sandbox root.
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Setup failures in the child appear as exit codes: 126 for the directory, 125 for the user
    // switch, 127 for execve.
    if (::chdir(cwd.empty() ? dir_.c_str() : cwd.c_str()) != 0) _exit(126);
    if (pw) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) _exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
  for (;;) {
    // WNOHANG returns at once while the child runs, which leaves room to check the deadline
    // between polls.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.err = "oakrune did not finish within the test's time limit\n";
      // -2 cannot come from a finished run, whose codes are 0 or above, and differs from the
      // initial -1.
      result.exitCode = -2;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by signal is reported the way a shell does: SIGKILL, signal 9, gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

std::vector<Call> FakeHost::calls() const {
  std::vector<std::string> recs;
  for (const auto& entry : fs::directory_iterator(path("calls")))
    if (entry.is_directory()) recs.push_back(entry.path().string());
  // Directory iteration has no defined order, so the order of calls is the string order of the
  // record directories' names.
  std::sort(recs.begin(), recs.end());
  std::vector<Call> out;
  for (const auto& rec : recs) {
    std::string raw = readText(rec + "/argv");
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Each argument ends with a NUL: "tee\0a\0" yields "tee" at i = 3, then "a" from start = 4.
      // Empty arguments survive, and text after the last NUL is dropped.
      if (raw[i] == '\0') {
        parts.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    // A record without one complete argument is skipped, which also keeps front() below valid.
    if (parts.empty()) continue;
    Call c;
    c.program = parts.front();
    // The runner hands sudo the program it looked up: one from the sandbox's bin reads
    // by its name, as on the tool's PATH; one found elsewhere keeps its path.
    const std::string bin = path("bin/");
    // Only a path directly inside bin is shortened: <sandbox>/bin/losetup becomes losetup, while
    // <sandbox>/bin/a/b stays whole. program was copied earlier and keeps its recorded form.
    for (auto& part : parts)
      if (part.starts_with(bin) && part.find('/', bin.size()) == std::string::npos) part.erase(0, bin.size());
    c.args.assign(parts.begin() + 1, parts.end());
    c.stdinData = readText(rec + "/stdin");
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Call> FakeHost::calls(const std::string& program) const {
  std::vector<Call> out;
  // Matching looks at the recorded program alone, so "sudo losetup" is found under sudo. The list
  // is a temporary owned by this loop, so its elements can be moved out.
  for (auto& c : calls())
    if (c.program == program) out.push_back(std::move(c));
  return out;
}

std::string FakeHost::callLog() const {
  std::string out;
  for (const auto& c : calls()) out += c.line() + "\n";
  return out;
}

}  // namespace oak::testing
