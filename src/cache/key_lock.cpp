#include "cache/key_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"

namespace oak::cache {

base::Result<KeyLock> KeyLock::acquire(const std::string& cacheDir, const std::string& key, const base::Logger& logger,
                                       const std::string& what) {
  const std::string dir = base::joinPath(cacheDir, "locks");
  OAK_TRY(base::makeDirs(dir, 0700));
  const std::string path = base::joinPath(dir, key + ".lock");
  bool told = false;
  for (;;) {
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
    // Polled rather than blocking, so an interrupt ends the wait at once.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(base::systemError("flock", path, errno));
      if (base::interrupted()) return base::fail(base::interruptMessage());
      if (!told) logger.info("Stage cache: another build is running {}: waiting for its entry", what);
      told = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The holder before us unlinks the file as it lets go: ours counts only while it
    // is still the one at the path.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return KeyLock(std::move(fd), key, path);
  }
}

void KeyLock::release() {
  if (!fd_.valid()) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace oak::cache
