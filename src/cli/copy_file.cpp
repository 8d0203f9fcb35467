#include "cli/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/scope_guard.h"

namespace oak::cli {

namespace {

// Plain read/write, for file systems where the kernel cannot copy between the two files.
base::Status copyByReading(int in, int out, const std::string& src, const std::string& dst) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::systemError("read", src, errno));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::systemError("write", dst, errno));
      }
      off += w;
    }
  }
}

// Copies [offset, end) with the kernel's help, falling back to plain read/write.
base::Status copyRange(int in, int out, off_t offset, off_t end, const std::string& src, const std::string& dst) {
  off_t inOff = offset, outOff = offset;
  while (inOff < end) {
    ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, static_cast<size_t>(end - inOff), 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (::lseek(in, inOff, SEEK_SET) < 0 || ::lseek(out, outOff, SEEK_SET) < 0) break;
    return copyByReading(in, out, src, dst);
  }
  return {};
}

}  // namespace

base::Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(base::systemError("open", src, errno));
  struct stat srcStat{}, dstStat{};
  // Copying a file onto itself would truncate it first: the image would be lost.
  if (::fstat(in, &srcStat) == 0 && ::stat(dst.c_str(), &dstStat) == 0 && srcStat.st_dev == dstStat.st_dev &&
      srcStat.st_ino == dstStat.st_ino) {
    ::close(in);
    return {};
  }
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(base::systemError("open", dst, err));
  }
  // Closing errors are ignored on purpose: the copy's own error is what matters.
  auto closeBoth = base::ScopeGuard([&] {
    ::close(in);
    ::close(out);
  });

  // Disk images are mostly holes: copy only the data segments and keep the copy
  // sparse. Where the file system cannot tell holes apart, copy everything.
  if (!S_ISREG(srcStat.st_mode)) return copyByReading(in, out, src, dst);
  const off_t size = srcStat.st_size;
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      OAK_TRY(copyRange(in, out, pos, size, src, dst));
      pos = size;
      break;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    OAK_TRY(copyRange(in, out, data, hole, src, dst));
    pos = hole;
  }
  if (::ftruncate(out, size) != 0) return std::unexpected(base::systemError("truncate", dst, errno));
  return {};
}

}  // namespace oak::cli
