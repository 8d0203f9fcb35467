#pragma once
// Whether this host can run the programs of an image of another architecture: the
// kernel hands them to a qemu-user interpreter registered in binfmt_misc.

#include <string>

#include "base/error.h"
#include "recipe/architecture.h"

namespace oak::container {

inline constexpr const char* kBinfmtMiscDir = "/proc/sys/fs/binfmt_misc";

// Where binfmt_misc is read: `given` (the run's OAKRUNE_BINFMT_MISC) when set, else kBinfmtMiscDir.
std::string binfmtMiscDir(const std::string& given);

// True when this host runs `arch` programs natively (uname -m matches).
bool runsNatively(const recipe::ArchitectureFacts& arch);

// For a foreign architecture: its interpreter is registered, enabled and has the F
// flag (the kernel opened it at registration, so it also runs inside the sandbox,
// where the host's file is not there). Otherwise an error that says how to set it up.
base::Status checkInterpreter(const recipe::ArchitectureFacts& arch, const std::string& binfmtDir);

}  // namespace oak::container
