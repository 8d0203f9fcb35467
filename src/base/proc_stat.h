#pragma once
// What /proc/PID/stat says of a process: enough to know it again (its start time,
// field 22, tells a reused pid apart) and to find its descendants (the parent, field 4).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::base {

struct ProcStat {
  pid_t pid = 0;
  std::string comm;         // the name between the parentheses
  char state = '?';         // 'R', 'S', 'Z', ...
  pid_t ppid = 0;
  std::uint64_t start = 0;  // clock ticks after boot
  bool gone() const { return state == 'Z' || state == 'X'; }  // ended, only not yet reaped
};

// Parses one stat line; the name may hold spaces and parentheses.
std::optional<ProcStat> parseProcStat(std::string_view line);
// The process `pid` as /proc shows it now; nothing when there is none.
std::optional<ProcStat> readProcStat(pid_t pid);
// Every process in /proc.
std::vector<ProcStat> listProcesses();

// The process `root` when it still is the one that started at `start`, then its
// descendants in `processes`, parents before children; each descendant started no
// earlier than its parent, so a stale entry is never taken for a child.
std::vector<ProcStat> processTree(pid_t root, std::uint64_t start, const std::vector<ProcStat>& processes);

}  // namespace oak::base
