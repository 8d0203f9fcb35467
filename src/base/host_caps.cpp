/*
 * Scans a mount table line by line for a mount point below /proc, leaving out binfmt_misc.
 */
#include "base/host_caps.h"

#include <algorithm>
#include <string>

namespace oak::base {

bool procIsMasked(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    const size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT ...: the fifth field.
    size_t at = 0;
    // Four skips reach the fifth field: in "36 25 0:32 / /proc/keys rw" they stop at "/proc/keys".
    // Shorter lines are passed over.
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    const std::string_view point = line.substr(at, line.find(' ', at) - at);
    if (point.starts_with("/proc/") && point != "/proc/sys/fs/binfmt_misc") return true;
  }
  return false;
}

}  // namespace oak::base
