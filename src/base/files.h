#pragma once
// File operations with the tool's own rights, reporting the system's error.

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace oak::base {

Result<std::string> readFile(const std::string& path);
// Creates or truncates; the mode applies on creation (less the umask).
// Writes all of `content` to an open descriptor; `path` names it in errors.
Status writeAll(int fd, std::string_view content, const std::string& path);
Status writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// mkdir -p with the given mode; an existing directory is accepted.
Status makeDirs(const std::string& path, mode_t mode = 0755);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace oak::base
