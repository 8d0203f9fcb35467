#pragma once
// Reading a password for a console login: the first line of standard input or of a
// file, never echoed, never longer than a line a console takes.

#include <string>
#include <string_view>

#include "base/error.h"

namespace oak::cli {

inline constexpr size_t kMaxPasswordBytes = 1024;

// The first line of `fd` without its line end. On a terminal, `prompt` is shown on
// standard error and echo is off while the line is typed. A password with control
// characters is refused: a console would act on them instead of passing them on.
base::Result<std::string> readPasswordLine(int fd, std::string_view source, std::string_view prompt);
base::Result<std::string> readPasswordFile(const std::string& path);

}  // namespace oak::cli
