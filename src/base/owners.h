#pragma once
// Owners of process resources (file descriptors, directory streams, temporary
// files): each releases what it holds when it goes out of scope, on every way out.

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/scope_guard.h"

namespace oak::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the system's error (a write may only fail at close).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// A directory stream; invalid when the directory could not be opened (errno set).
class Dir {
 public:
  explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  explicit operator bool() const { return dir_ != nullptr; }
  // The next entry, or nullptr at the end (errno tells an error from the end).
  dirent* next() { return ::readdir(dir_); }

 private:
  DIR* dir_;
};

// A file made with mkstemp in a given directory; removed when the owner goes away
// unless it was kept (renamed into place, say).
class TempFile {
 public:
  // "DIR/PREFIX.XXXXXX"; the file is open read-write and mode 0600.
  static Result<TempFile> create(const std::string& dir, std::string_view prefix);
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  Fd& fd() { return fd_; }
  // The file stays; the owner forgets it.
  void keep() { path_.clear(); }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  Fd fd_;
};

}  // namespace oak::base
