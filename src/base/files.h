#pragma once
// File operations with the tool's own rights, reporting the system's error.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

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
// The data segments of an open file's first `size` bytes, as [offset, end) in order,
// where the file system tells its holes (else all of it is one segment).
std::vector<std::pair<off_t, off_t>> dataSegments(int fd, off_t size);
// Sees what a copy reads: each data segment's place before its bytes, in order.
class DataSink {
 public:
  virtual void segment(off_t offset, off_t end) = 0;
  virtual void bytes(const char* data, size_t n) = 0;

 protected:
  ~DataSink() = default;
};
// Copies the data of `in`'s first `size` bytes to `out` at the same offsets plus
// `shift`, leaving out the holes where the file system tells them (so the copy stays
// sparse), with the kernel's help where it can. An interruptible copy stops at an
// interrupt with "copy to DST interrupted". With a sink every byte passes through
// this process and is shown to it as it is written; `out` may then be -1 to only read.
Status copyData(int in, int out, off_t size, off_t shift, const std::string& src, const std::string& dst,
                bool interruptible, DataSink* seen = nullptr);
// Writes the data of `from` into the existing file `to` from byte `at` on, leaving out
// `from`'s holes: the region must already read as zeros (a new, sparse image).
Status writeDataAt(const std::string& from, const std::string& to, off_t at);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace oak::base
