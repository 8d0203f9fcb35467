#pragma once
// What one run of the tool knows of its host: read from the environment once, when
// a command starts, and passed down. Nothing below the command line reads the
// environment for these or keeps them in a global.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/host_caps.h"
#include "base/privilege.h"
#include "base/runner.h"

namespace oak::base {

// What a program of the image finds in its environment: nothing of the tool's but this.
struct SandboxEnvironment {
  std::string lang = "C.UTF-8";  // the tool's LANG, C.UTF-8 when it has none
  std::string aptProxy{};        // APT_CACHER_NG_URL: the tool's, or the one a sources stage named
  std::string sourceDateEpoch{};  // SOURCE_DATE_EPOCH as given: dpkg and initramfs-tools clamp to it
  // Where the programs a build shows (the image's, and those of its image step) put
  // their output: the tool's own streams, or its standard error alone when standard
  // output is a document (Output::ToStderr).
  Output shown = Output::PassThrough;
  // The sandbox binds the tool's /proc instead of mounting its own: in a user
  // namespace under a masked /proc (a container) the kernel allows no fresh one.
  bool shareProc = false;
};

struct RunHost {
  PrivilegeMode privilege = PrivilegeMode::Sudo;
  // The privileged seam of the run: the namespace its commands join, who is told of
  // their children, and the program lookup (its system directories read once, here).
  PrivilegedSeam seam{};
  HostCaps caps{.loopDevices = true};
  SandboxEnvironment sandbox{};
  // SOURCE_DATE_EPOCH as given; empty when unset or empty. Checked where a build
  // first needs it, so a malformed one fails that build, not every command.
  std::string sourceDateEpoch{};
  // The test hooks: a binfmt_misc directory of its own (OAKRUNE_BINFMT_MISC) and the
  // privilege word when --privilege is not given (OAKRUNE_PRIVILEGE).
  std::string binfmtMiscDir{};
  std::string privilegeRequest{};
  // /proc has masked paths (procIsMasked of this process's mount table).
  bool procMasked = false;

  // The facts of this process's environment; privilege stays sudo until withPrivilege.
  static RunHost fromEnvironment();
  // The mode the command chose (the session holds its namespace while the run goes
  // on), and what the host then lets a build do.
  void withPrivilege(const PrivilegeSession& session);
  // The epoch, absent when not set ("invalid SOURCE_DATE_EPOCH ..." when malformed).
  Result<std::optional<std::int64_t>> epoch() const;
};

}  // namespace oak::base
