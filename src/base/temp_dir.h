#pragma once
// A private temporary directory (mode 0700) removed with its contents by its owner.

#include <string>

#include "base/error.h"

namespace oak::base {

class TempDir {
 public:
  // Makes PARENT/PREFIX-XXXXXX; without a parent in $TMPDIR (or /tmp).
  static Result<TempDir> create(const std::string& prefix, const std::string& parent = {});

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // The directory stays (it was renamed into place): the owner lets go of it.
  void keep() { path_.clear(); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace oak::base
