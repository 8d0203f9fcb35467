#include "base/run_host.h"

#include <cstdlib>

#include "base/files.h"
#include "base/source_date.h"

namespace oak::base {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

RunHost RunHost::fromEnvironment() {
  RunHost host;
  if (std::string lang = variable("LANG"); !lang.empty()) host.sandbox.lang = std::move(lang);
  host.sandbox.aptProxy = variable("APT_CACHER_NG_URL");
  host.sourceDateEpoch = variable("SOURCE_DATE_EPOCH");
  host.sandbox.sourceDateEpoch = host.sourceDateEpoch;
  host.binfmtMiscDir = variable("OAKRUNE_BINFMT_MISC");
  host.privilegeRequest = variable("OAKRUNE_PRIVILEGE");
  if (auto mounts = readFile("/proc/self/mountinfo")) host.procMasked = procIsMasked(*mounts);
  // OAKRUNE_SYSTEM_DIRS stands in for the system directories, so a test can place a program there.
  host.seam = PrivilegedSeam(ProgramLookup::ofProcess());
  return host;
}

void RunHost::withPrivilege(const PrivilegeSession& session) {
  const PrivilegeMode mode = session.mode();
  privilege = mode;
  seam = session.joined(seam);
  // A user namespace's root may attach no loop device nor mount.
  caps.loopDevices = mode == PrivilegeMode::Sudo;
  // Root of the first namespace may mount a fresh proc over masked paths; a user namespace's may not.
  sandbox.shareProc = mode == PrivilegeMode::UserNamespace && procMasked;
}

Result<std::optional<std::int64_t>> RunHost::epoch() const {
  if (sourceDateEpoch.empty()) return std::optional<std::int64_t>();
  OAK_ASSIGN(const std::int64_t value, parseSourceDateEpoch(sourceDateEpoch));
  return std::optional<std::int64_t>(value);
}

}  // namespace oak::base
