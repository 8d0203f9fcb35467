#pragma once
// A build's claim on running the stage of one cache key. Builds of variants that share
// their first stages take it before running such a stage, so the second waits for the
// first's entry and restores it instead of running the same stage at the same moment.

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/owners.h"

namespace oak::cache {

class KeyLock {
 public:
  // Waits until no other build holds `key` in the cache at `cacheDir` (an interrupt
  // ends the wait with an error). `what` names the stage in the waiting line.
  static base::Result<KeyLock> acquire(const std::string& cacheDir, const std::string& key, const base::Logger& logger,
                                       const std::string& what);
  const std::string& key() const { return key_; }

  // The lock file goes with the claim, so a cache holds no lock files between builds.
  KeyLock(KeyLock&& other) noexcept = default;
  KeyLock& operator=(KeyLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
      key_ = std::move(other.key_);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock() { release(); }

 private:
  KeyLock(base::Fd fd, std::string key, std::string path)
      : fd_(std::move(fd)), key_(std::move(key)), path_(std::move(path)) {}
  // Unlinked while still held: a build that opened the file meanwhile finds, once it
  // holds the lock, that its file is no longer the one at the path, and opens anew.
  void release();
  base::Fd fd_;  // the flock goes with the descriptor, on every way out
  std::string key_;
  std::string path_;
};

}  // namespace oak::cache
