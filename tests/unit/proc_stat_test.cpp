// Reading /proc/PID/stat and finding a process's descendants: what tells a reused
// pid apart from the process a journal named.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/proc_stat.h"

using oak::base::parseProcStat;
using oak::base::ProcStat;
using oak::base::processTree;

namespace {

std::string statLine(const std::string& head, char state, int ppid, unsigned long start) {
  // Fields 5 to 21 do not matter here; field 22 is the start time.
  std::string line = head + " " + state + " " + std::to_string(ppid);
  for (int field = 5; field <= 21; ++field) line += " 0";
  return line + " " + std::to_string(start) + " 4096 12 18446744073709551615\n";
}

}  // namespace

TEST(ProcStat, ParsesTheFieldsWhateverTheName) {
  struct Case {
    std::string head;
    std::string comm;
  } cases[] = {
      {"4242 (cp)", "cp"},
      {"4242 (a b) (c) 7)", "a b) (c) 7"},  // a name may hold spaces and parentheses
      {"4242 ()", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto st = parseProcStat(statLine(c.head, 'S', 17, 98765432109ul));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 4242);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 17);
    EXPECT_EQ(st->start, 98765432109u);
  }
  for (const std::string& bad : std::vector<std::string>{"", "4242 cp S 1", "x (cp) S 1 0", "4242 (cp) S 1 2 3", "(cp) " + statLine("", 'S', 1, 5)})
    EXPECT_FALSE(parseProcStat(bad)) << bad;

  auto self = oak::base::readProcStat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_FALSE(self->gone());
}

TEST(ProcStat, TreeIsTheNamedProcessAndItsDescendants) {
  const std::vector<ProcStat> all = {
      {.pid = 1, .comm = "init", .state = 'S', .ppid = 0, .start = 1},
      {.pid = 100, .comm = "sudo", .state = 'S', .ppid = 1, .start = 500},
      {.pid = 101, .comm = "sudo", .state = 'S', .ppid = 100, .start = 501},
      {.pid = 102, .comm = "cp", .state = 'D', .ppid = 101, .start = 502},
      {.pid = 103, .comm = "other", .state = 'S', .ppid = 1, .start = 503},
      {.pid = 104, .comm = "old", .state = 'S', .ppid = 100, .start = 400},  // older than its "parent": not its child
  };
  std::vector<int> pids;
  for (const auto& p : processTree(100, 500, all)) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<int>{100, 101, 102}));
  EXPECT_TRUE(processTree(100, 499, all).empty()) << "the pid is now another process";
  EXPECT_TRUE(processTree(999, 500, all).empty());

  // A table with a loop in it ends.
  const std::vector<ProcStat> loop = {{.pid = 5, .comm = "a", .state = 'S', .ppid = 6, .start = 9},
                                      {.pid = 6, .comm = "b", .state = 'S', .ppid = 5, .start = 9}};
  EXPECT_EQ(processTree(5, 9, loop).size(), 2u);
}
