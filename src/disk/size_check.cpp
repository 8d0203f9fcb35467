// Whether the tree fits the image the recipe asks for, measured before anything is made.
#include <charconv>

#include "base/runner.h"
#include "base/strings.h"
#include "disk/image.h"

namespace oak::disk {

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr std::int64_t kBytesPerInode = 16384;  // mkfs.ext4's default inode ratio

// du prints "NUMBER<TAB>PATH".
base::Result<std::int64_t> duNumber(std::vector<std::string> args) {
  args.insert(args.begin(), "du");
  auto out = base::runPrivileged(std::move(args), {.output = base::Output::CaptureStdout});
  if (!out) return base::failWrap(out.error(), "failed to measure the tree");
  std::int64_t value = 0;
  const std::string& text = *out;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data())
    return base::failf("failed to measure the tree: du printed \"{}\"", base::trimSpace(text));
  return value;
}

}  // namespace

base::Result<TreeUsage> measureTree(const std::string& tree) {
  // The tree belongs to root and holds directories only root may read.
  OAK_ASSIGN(std::int64_t bytes, duNumber({"-s", "-B1", "--apparent-size", tree}));
  OAK_ASSIGN(std::int64_t inodes, duNumber({"-s", "--inodes", tree}));
  return TreeUsage{bytes, inodes};
}

base::Status checkTreeFits(const TreeUsage& usage, std::string_view sizeText, std::int64_t imageBytes,
                           std::int64_t rootBytes) {
  const std::int64_t data = std::max(usage.bytes, usage.inodes * kBytesPerInode);
  const std::int64_t needed = data + data / 10 + 64 * kMiB;
  if (needed <= rootBytes) return {};
  // The partitions around the root stay as they are; round up to 100 MiB.
  const std::int64_t image = needed + (imageBytes - rootBytes);
  const std::int64_t suggestion = (image + 100 * kMiB - 1) / (100 * kMiB) * 100;
  return base::failf("image size {} is too small for the tree ({:.1f} GiB used); use at least {}M", sizeText,
                     static_cast<double>(usage.bytes) / kGiB, suggestion);
}

}  // namespace oak::disk
