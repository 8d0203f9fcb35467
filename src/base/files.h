#pragma once
// File operations with the tool's own rights, reporting the system's error.

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace oak::base {

Result<std::string> readFile(const std::string& path);
// Reads an open descriptor to its end, or until more than `limit` bytes are in (the
// caller tells a file that is too large by the size); `path` names it in errors.
Result<std::string> readAll(int fd, const std::string& path, size_t limit = static_cast<size_t>(-1));
// Creates or truncates; the mode applies on creation (less the umask).
// Writes all of `content` to an open descriptor; `path` names it in errors.
Status writeAll(int fd, std::string_view content, const std::string& path);
Status writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// mkdir -p with the given mode; an existing directory is accepted.
Status makeDirs(const std::string& path, mode_t mode = 0755);
// Copies the data of `in`'s first `size` bytes to `out` at the same offsets plus
// `shift`, leaving out the holes where the file system tells them (so the copy stays
// sparse), with the kernel's help where it can. An interruptible copy stops at an
// interrupt with "copy to DST interrupted".
Status copyData(int in, int out, off_t size, off_t shift, const std::string& src, const std::string& dst,
                bool interruptible);
// Writes the data of `from` into the existing file `to` from byte `at` on, leaving out
// `from`'s holes: the region must already read as zeros (a new, sparse image).
Status writeDataAt(const std::string& from, const std::string& to, off_t at);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace oak::base
