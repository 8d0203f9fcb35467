#include "cli/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"

namespace oak::cli {

namespace {

base::Status interruptedCopy(const std::string& dst) {
  return base::failf("copy to {} interrupted", dst);
}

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
    if (base::interrupted()) return interruptedCopy(dst);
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

// Flushed before the rename: after a crash dst is either the old file or the whole copy.
base::Status commit(base::TempFile& temp, const std::string& dst) {
  if (base::interrupted()) return interruptedCopy(dst);
  if (::fsync(temp.fd().get()) != 0) return std::unexpected(base::systemError("sync", dst, errno));
  if (temp.fd().close() != 0) return std::unexpected(base::systemError("close", dst, errno));
  if (::rename(temp.path().c_str(), dst.c_str()) != 0) return std::unexpected(base::systemError("rename", dst, errno));
  temp.keep();
  return {};
}

}  // namespace

base::Status copyFile(const std::string& src, const std::string& dst) {
  base::Fd input(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return std::unexpected(base::systemError("open", src, errno));
  const int in = input.get();
  struct stat srcStat{}, dstStat{};
  // Copying a file onto itself would truncate it first: the image would be lost.
  if (::fstat(in, &srcStat) == 0 && ::stat(dst.c_str(), &dstStat) == 0 && srcStat.st_dev == dstStat.st_dev &&
      srcStat.st_ino == dstStat.st_ino)
    return {};
  // The rename would replace a directory's name: refuse as an open would.
  if (::stat(dst.c_str(), &dstStat) == 0 && S_ISDIR(dstStat.st_mode))
    return std::unexpected(base::systemError("open", dst, EISDIR));
  auto temp = base::TempFile::create(base::dirName(dst), "." + base::baseName(dst));
  // The user named dst, not the temporary file: say which path could not be written.
  if (!temp) return std::unexpected(base::systemError("open", dst, errno));
  const int out = temp->fd().get();
  // The temporary file is 0600; the result gets what a plain create or overwrite would.
  mode_t mode = 0;
  if (::stat(dst.c_str(), &dstStat) == 0 && S_ISREG(dstStat.st_mode)) {
    mode = dstStat.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(out, mode) != 0) return std::unexpected(base::systemError("chmod", dst, errno));

  // Disk images are mostly holes: copy only the data segments and keep the copy
  // sparse. Where the file system cannot tell holes apart, copy everything.
  if (!S_ISREG(srcStat.st_mode)) {
    OAK_TRY(copyByReading(in, out, src, dst));
    return commit(*temp, dst);
  }
  const off_t size = srcStat.st_size;
  OAK_TRY(base::copyData(in, out, size, 0, src, dst, true));
  if (::ftruncate(out, size) != 0) return std::unexpected(base::systemError("truncate", dst, errno));
  return commit(*temp, dst);
}

}  // namespace oak::cli
