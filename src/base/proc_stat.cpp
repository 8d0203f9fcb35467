/*
 * Turns the text of /proc/PID/stat into ProcStat records and picks one process's descendants out
 * of a list of them. listProcesses walks /proc and hands the numeric names to readProcStat, which
 * reads the file and leaves the parsing to parseProcStat. processTree reads nothing itself and
 * works on the list its caller passes in.
 */
#include "base/proc_stat.h"

#include <set>

#include "base/files.h"
#include "base/owners.h"
#include "base/strings.h"

namespace oak::base {

std::optional<ProcStat> parseProcStat(std::string_view line) {
  const size_t open = line.find('(');
  // The last parenthesis on the line ends the name, so "7 (a) b) S 1" gives "a) b".
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  if (!parseWhole(line.substr(0, open == 0 ? 0 : open - 1), st.pid) || open == 0) return std::nullopt;
  st.comm = std::string(line.substr(open + 1, close - open - 1));
  // Fields 3 onward, after the name.
  std::vector<std::string_view> fields;
  size_t pos = close + 1;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\n')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  // Field n sits at index n - 3, so the start time, field 22, is fields[19] and needs 20 entries.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  if (!parseWhole(fields[1], st.ppid) || !parseWhole(fields[19], st.start)) return std::nullopt;
  return st;
}

std::optional<ProcStat> readProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto st = parseProcStat(*text);
  if (!st || st->pid != pid) return std::nullopt;
  return st;
}

std::vector<ProcStat> listProcesses() {
  std::vector<ProcStat> out;
  Dir dir("/proc");
  if (!dir) return out;
  while (const dirent* entry = dir.next()) {
    pid_t pid = 0;
    if (!parseWhole(entry->d_name, pid)) continue;
    // A process may end between the listing and this read; it is then left out.
    if (auto st = readProcStat(pid)) out.push_back(std::move(*st));
  }
  return out;
}

std::vector<ProcStat> processTree(pid_t root, std::uint64_t start, const std::vector<ProcStat>& processes) {
  std::vector<ProcStat> tree;
  for (const auto& p : processes)
    if (p.pid == root && p.start == start) tree.push_back(p);
  if (tree.empty()) return tree;
  std::set<pid_t> seen{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    // A copy, since push_back below may move the elements of tree while parent is in use.
    const ProcStat parent = tree[i];
    for (const auto& p : processes)
      if (p.ppid == parent.pid && p.start >= parent.start && seen.insert(p.pid).second) tree.push_back(p);
  }
  return tree;
}

}  // namespace oak::base
