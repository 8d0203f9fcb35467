#pragma once
// The copy of a finished image to the path the user names.

#include <string>

#include "base/error.h"

namespace oak::cli {

// Copies every byte of `src` to `dst` (created with mode 0666 less the umask, or
// truncated); the parent of `dst` is not made. Errors are the system's own, unwrapped.
base::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace oak::cli
