#include "cli/copy_file.h"

#include <fcntl.h>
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

}  // namespace

base::Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(base::systemError("open", src, errno));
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

  // The kernel copies in place where it can; images are gigabytes, so avoid user space.
  // On any refusal the plain loop carries on from the same offsets and names the
  // side that failed (a directory as source, a full disk as target).
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return copyByReading(in, out, src, dst);
  }
}

}  // namespace oak::cli
