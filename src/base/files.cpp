/*
 * Reads, writes and copies files through raw descriptors, turning failed system calls into errors
 * that name the operation and the path. Whole-file helpers open a descriptor, hand it to loops
 * that carry on after interrupted calls, and leave its closing to the owning object. Sparse copies
 * take two steps: the source's data segments are listed first, then each is copied to its offset
 * plus a shift, by the kernel or through a buffer. Listing moves the source's file position, which
 * the copy itself neither reads nor changes.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"

namespace oak::base {

Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[65536];
  // Tested before a read, not after it, so the result can pass the limit by up to one buffer: with
  // a limit of 10, a 50-byte file may come back whole.
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  return readAll(fd.get(), path);
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    // A write may take fewer bytes than it was offered; the next round offers the rest.
    off += static_cast<size_t>(n);
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  OAK_TRY(writeAll(fd.get(), content, path));
  // Closed by hand because the destructor would drop an error that shows only here. The owner
  // forgets the descriptor first, so it is not closed twice.
  if (fd.close() != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix) {
  std::string path = joinPath(dir, std::string(prefix) + ".XXXXXX");
  // mkstemp fills in the X's within this string, so it then holds the real name that the owner
  // later unlinks.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return std::unexpected(systemError("mkstemp", path, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return TempFile(std::move(path), fd);
}

Status makeDirs(const std::string& path, mode_t mode) {
  std::string clean = cleanPath(path);
  struct stat st{};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(systemError("mkdir", clean, ENOTDIR));
  }
  std::string parent = dirName(clean);
  // With only /a present, /a/b/c makes /a/b first, then itself. The comparison with the path ends
  // the recursion where a path is its own parent.
  if (parent != clean && parent != "." && parent != "/") OAK_TRY(makeDirs(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Saved before isDirectory, whose stat may overwrite errno. Another process may have made the
    // directory since the first look, which counts as success.
    int err = errno;
    if (err == EEXIST && isDirectory(clean)) return {};
    return std::unexpected(systemError("mkdir", clean, err));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link exists here, while isDirectory judges
  // the link's target.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Copies run in pieces, so that an interruptible one sees an interrupt within a moment.
constexpr size_t kPiece = 64 << 20;

// [from, end) of `in` to `out` at `from + shift`, by the kernel where it can, else read and written.
Status copySpan(int in, int out, off_t from, off_t end, off_t shift, const std::string& src, const std::string& dst,
                bool interruptible, DataSink* seen) {
  auto stopped = [&] { return interruptible && interrupted(); };
  // The kernel copy advances both offsets itself, so the fallback below resumes exactly where it
  // stopped.
  off_t inOff = from, outOff = from + shift;
  // The kernel's copy would not show the bytes to a sink.
  while (!seen && inOff < end) {
    if (stopped()) return failf("copy to {} interrupted", dst);
    const ssize_t n =
        ::copy_file_range(in, &inOff, out, &outOff, std::min(kPiece, static_cast<size_t>(end - inOff)), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return failf("{} ends before its data", src);
    // Whatever the kernel refused, plain reads and writes go on and name what failed.
    break;
  }
  // Left empty when the kernel copied the whole span, which saves the allocation.
  std::vector<char> buf(inOff < end ? 1 << 20 : 0);
  while (inOff < end) {
    if (stopped()) return failf("copy to {} interrupted", dst);
    const ssize_t n = ::pread(in, buf.data(), std::min(buf.size(), static_cast<size_t>(end - inOff)), inOff);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", src, errno));
    // End of file inside a listed segment means the source shrank meanwhile; going on would loop
    // forever.
    if (n == 0) return failf("{} ends before its data", src);
    if (seen) seen->bytes(buf.data(), static_cast<size_t>(n));
    // A negative descriptor skips the writing, so the sink alone gets the bytes.
    for (ssize_t done = 0; out >= 0 && done < n;) {
      const ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n - done), outOff);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(systemError("write", dst, errno));
      done += w;
      outOff += w;
    }
    inOff += n;
  }
  return {};
}

}  // namespace

std::vector<std::pair<off_t, off_t>> dataSegments(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> segments;
  // With data in [0, 4096) and [8192, 12288) of a 16384-byte file, two rounds add those segments
  // and the third finds only a hole.
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = pos;               // holes unknown here: all of it is data
    if (data >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // Also covers the case of unknown holes, where this seek fails too and one segment runs to the
    // end.
    if (hole < 0 || hole > size) hole = size;
    segments.emplace_back(data, hole);
    pos = hole;
  }
  return segments;
}

Status copyData(int in, int out, off_t size, off_t shift, const std::string& src, const std::string& dst,
                bool interruptible, DataSink* seen) {
  for (const auto& [data, hole] : dataSegments(in, size)) {
    if (seen) seen->segment(data, hole);
    // With a shift of 1048576, the segment [4096, 8192) lands at 1052672.
    OAK_TRY(copySpan(in, out, data, hole, shift, src, dst, interruptible, seen));
  }
  return {};
}

Status writeDataAt(const std::string& from, const std::string& to, off_t at) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(systemError("open", from, errno));
  // Neither created nor truncated: the target must exist, and what lies outside the written
  // segments stays.
  Fd out(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
  if (!out.valid()) return std::unexpected(systemError("open", to, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(systemError("stat", from, errno));
  // A FAT image is a few MiB of tables in a sparse file: only those are written.
  return copyData(in.get(), out.get(), st.st_size, at, from, to, false);
}

}  // namespace oak::base
