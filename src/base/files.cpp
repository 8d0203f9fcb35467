/*
 * Reads and writes whole files, makes temporary files and creates directory chains with plain
 * system calls, turning errno into an Error that names the operation and the path. readFile and
 * writeFile open the path, let an Fd own the descriptor and pass it to readAll or writeAll, which
 * retry interrupted and partial transfers. Those two never close the descriptor they are given.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/owners.h"
#include "base/paths.h"

namespace oak::base {

Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[65536];
  // The size is tested between reads, so the result can pass the limit by up to one buffer: with
  // limit 100 and a large regular file, the first read brings 65536 bytes and ends the loop.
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
    off += static_cast<size_t>(n);
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  OAK_TRY(writeAll(fd.get(), content, path));
  // Closed by hand because the destructor would drop the error.
  if (fd.close() != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix) {
  std::string path = joinPath(dir, std::string(prefix) + ".XXXXXX");
  // mkstemp overwrites the X's in place, so path holds the real name afterwards.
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
  if (parent != clean && parent != "." && parent != "/") OAK_TRY(makeDirs(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it since the stat above; that counts as success.
    if (err == EEXIST && isDirectory(clean)) return {};
    return std::unexpected(systemError("mkdir", clean, err));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat doesn't follow links, so a dangling link exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace oak::base
