#pragma once
// The copy of a finished image to the path the user names.

#include <string>

#include "base/error.h"

namespace oak::cli {

// Copies every byte of `src` to `dst`, holes kept, through a temporary file beside
// `dst` that is renamed over it once complete and flushed: on any failure (an
// interrupt included) `dst` is untouched and the temporary file gone. A new `dst`
// gets mode 0666 less the umask, a replaced one keeps its mode; the parent of `dst`
// is not made. Errors are the system's own, unwrapped.
base::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace oak::cli
