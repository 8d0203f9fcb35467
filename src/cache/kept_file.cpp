#include "cache/kept_file.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "base/files.h"

namespace oak::cache {

namespace {

// The places go into the digest as little-endian numbers: the same file gives the same
// fingerprint on any host.
class Fingerprint final : public base::DataSink {
 public:
  base::Status start() {
    if (!state_ || XXH3_128bits_reset(state_.get()) != XXH_OK) return base::fail("fingerprint: out of memory");
    return {};
  }
  void segment(off_t offset, off_t end) override {
    number(offset);
    number(end);
    segments_.emplace_back(offset, end);
  }
  void bytes(const char* data, size_t n) override { XXH3_128bits_update(state_.get(), data, n); }
  // The size closes it, so a hole at the end counts as well.
  std::string digest(off_t size) {
    number(size);
    const XXH128_hash_t h = XXH3_128bits_digest(state_.get());
    return fmt::format("{:016x}{:016x}", h.high64, h.low64);
  }
  const std::vector<std::pair<off_t, off_t>>& segments() const { return segments_; }

 private:
  void number(off_t value) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
    XXH3_128bits_update(state_.get(), le, sizeof le);
  }
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state_{XXH3_createState(), &XXH3_freeState};
  std::vector<std::pair<off_t, off_t>> segments_;
};

// The fingerprint of an open file's first `size` bytes.
base::Result<std::string> fingerprintOf(int fd, off_t size, const std::string& path) {
  Fingerprint seen;
  OAK_TRY(seen.start());
  OAK_TRY(base::copyData(fd, -1, size, 0, path, path, true, &seen));
  return seen.digest(size);
}

}  // namespace

base::Result<std::string> copyFingerprinted(int in, int out, off_t size, Fingerprinted of, const std::string& src,
                                            const std::string& dst) {
  // A clone shares the blocks, holes and all: reading it once says what both hold.
  if (::ioctl(out, FICLONE, in) == 0) {
    if (::ftruncate(out, size) != 0) return std::unexpected(base::systemError("truncate", dst, errno));
    return fingerprintOf(out, size, dst);
  }
  if (::ftruncate(out, size) != 0) return std::unexpected(base::systemError("truncate", dst, errno));
  Fingerprint seen;
  OAK_TRY(seen.start());
  OAK_TRY(base::copyData(in, out, size, 0, src, dst, true, &seen));
  if (of == Fingerprinted::Copy) {
    // The copy's file system may lay its blocks out otherwise; then the copy is read
    // again, so that what is kept is what its fingerprint says.
    if (base::dataSegments(out, size) != seen.segments()) return fingerprintOf(out, size, dst);
  }
  return seen.digest(size);
}

}  // namespace oak::cache
