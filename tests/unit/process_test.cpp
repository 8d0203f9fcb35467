// The child-process owner on a pseudo-terminal, and the private temporary directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/temp_dir.h"

using namespace oak::base;
using namespace std::chrono_literals;

namespace {

// Reads until `needle` appears, the terminal closes or two seconds pass.
std::string readUntil(ChildProcess& child, std::string_view needle) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto got = child.read(100ms);
    if (!got) break;
    seen += got->data;
    if (got->closed) break;
  }
  return seen;
}

// Whether the process ended. It must be ours to wait for: a child, or an orphan of a
// child while this test is their subreaper; a zombie counts as ended (and is reaped).
bool ended(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

TEST(ChildProcess, TalksOverARawTerminal) {
  auto child = ChildProcess::start("sh", {"-c", "printf 'ready> '; read line; printf 'got[%s]' \"$line\"; "
                                                "[ -t 0 ] && printf ' tty'; echo oops >&2; exit 3"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_NE(readUntil(*child, "ready> "), "");
  ASSERT_TRUE(child->write("typed words\n", 1s));
  // Raw mode: what is typed is not echoed back, and the child sees a terminal.
  std::string rest = readUntil(*child, "tty");
  EXPECT_EQ(rest.find("typed words"), rest.find("got[typed words] tty") + 4) << rest;
  readUntil(*child, "\x01never");  // until it closes
  for (int i = 0; i < 100 && !child->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(child->ended().value_or("still running"), "exit status 3");
  child->stop();
  EXPECT_NE(child->errorTail().find("oops"), std::string::npos) << child->errorTail();
}

TEST(ChildProcess, WaitsNoLongerThanAskedAndFailsToStartClearly) {
  auto child = ChildProcess::start("sleep", {"10"});
  ASSERT_TRUE(child);
  auto got = child->read(50ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->data.empty());
  EXPECT_FALSE(got->closed);
  EXPECT_FALSE(child->ended()) << "the read returned only when the child ended";

  auto missing = ChildProcess::start("no-such-program-oak", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-oak\": executable file not found in $PATH");
}

TEST(ChildProcess, OwnerStopsTheWholeProcessGroup) {
  pid_t leader = 0, helper = 0;
  // The helper is the child's child; once the child is gone it becomes ours to wait for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ScopeGuard notSubreaper([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
  {
    // Both ignore the hang-up and SIGTERM (the helper inherits that), so only the
    // SIGKILL to the group after the grace ends them.
    auto child = ChildProcess::start("sh", {"-c", "trap '' TERM HUP; sleep 100 & echo \"helper=$!\"; wait"});
    ASSERT_TRUE(child);
    leader = child->pid();
    std::string seen = readUntil(*child, "\n");
    auto pos = seen.find("helper=");
    ASSERT_NE(pos, std::string::npos) << seen;
    helper = std::stoi(seen.substr(pos + 7));
    EXPECT_EQ(::kill(helper, 0), 0) << "the helper runs";
  }
  EXPECT_TRUE(ended(leader));
  // Give the kernel a moment to deliver the group's SIGKILL.
  for (int i = 0; i < 200 && !ended(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(helper)) << "a process the child started outlived its owner";
}

TEST(ChildProcess, InterruptEndsTheWaitAndStopsTheChild) {
  // In a fork: the interrupt flag, once set, stays set for the process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    installInterruptHandlers();
    auto child = ChildProcess::start("sleep", {"100"});
    if (!child) _exit(10);
    pid_t sleeper = child->pid();
    std::thread([] {
      std::this_thread::sleep_for(100ms);
      ::kill(::getpid(), SIGINT);
    }).detach();
    auto got = child->read(20s);
    if (got) _exit(11);
    if (got.error().message() != "interrupted by signal: interrupt") _exit(12);
    child->stop();
    if (!ended(sleeper)) _exit(13);
    // Nothing new starts after an interrupt.
    if (ChildProcess::start("true", {})) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 start, 11 read went on, 12 wrong text, 13 still running, 14 started";
}

TEST(TempDir, PrivateAndRemovedWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  const std::string canary = ::testing::TempDir() + "oak-tempdir-canary";
  fs::create_directories(canary);
  std::ofstream(canary + "/keep") << "keep";
  std::string path;
  {
    auto dir = TempDir::create("oak-unit");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(path + "/file") << "x";
    fs::create_directory_symlink(canary, path + "/link");
    TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(canary + "/keep"));
  fs::remove_all(canary);
}
