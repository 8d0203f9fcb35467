#pragma once
// How privileged steps run: through sudo, or in a user namespace in which the
// invoking user is root and its subordinate ids are mapped. The runner's privileged
// commands take their prefix from here; nothing else builds one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runner.h"

namespace oak::base {

enum class PrivilegeMode { Sudo, UserNamespace };

// "sudo" or "userns": the word of the option, the summary and the JSON document.
std::string_view privilegeName(PrivilegeMode mode);

// Picks the mode of a run from `requested` (empty: `fallback`, the environment's
// OAKRUNE_PRIVILEGE as the command line read it, then "auto") and checks the host can do it, so a build that
// cannot run fails in one line before anything is pulled. "auto" is sudo when
// `sudo -n true` works outside a container (see containerIds), else userns.
Result<PrivilegeMode> choosePrivilege(std::string_view requested, std::string_view fallback = {});

// How many ids a user namespace's map (/proc/self/uid_map's text) gives its ids
// 0..N-1, when it is a container's: a namespace that is not the first (whose map is
// "0 0 4294967295") and maps a contiguous block from 0. Absent otherwise. A refused
// user namespace then names the container's settings.
std::optional<unsigned long> containerIds(std::string_view map);

// Holds the user namespace of a run in userns mode (one holder process that every
// privileged command joins, so all of them see one mapping). In sudo mode it holds nothing. The holder ends with the session, and on
// its own when the tool dies: its standard input is a pipe only the tool holds.
class PrivilegeSession {
 public:
  static Result<PrivilegeSession> start(PrivilegeMode mode);
  PrivilegeSession(PrivilegeSession&& other) noexcept;
  PrivilegeSession& operator=(PrivilegeSession&&) = delete;
  PrivilegeSession(const PrivilegeSession&) = delete;
  PrivilegeSession& operator=(const PrivilegeSession&) = delete;
  ~PrivilegeSession();

  PrivilegeMode mode() const { return mode_; }
  // `seam` with its commands joining this session's namespace (userns mode); as it is in sudo mode.
  PrivilegedSeam joined(const PrivilegedSeam& seam) const;

 private:
  PrivilegeSession(PrivilegeMode mode, int pid, int feed) : mode_(mode), pid_(pid), feed_(feed) {}
  PrivilegeMode mode_;
  int pid_ = -1;   // the holder, userns mode only
  int feed_ = -1;  // the write end of the holder's standard input
};

}  // namespace oak::base
