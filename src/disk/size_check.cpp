// Whether the tree fits the image the recipe asks for, measured before anything is made.
#include <sys/stat.h>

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
base::Result<std::int64_t> duNumber(const base::PrivilegedSeam& seam, std::vector<std::string> args) {
  args.insert(args.begin(), "du");
  auto out = base::runPrivileged(seam, std::move(args), {.output = base::Output::CaptureStdout});
  if (!out) return base::failWrap(out.error(), "failed to measure the tree");
  std::int64_t value = 0;
  const std::string& text = *out;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the tab, so the path is never parsed. Output with no leading digits, or a
  // number too large for 64 bits, ends here as an error.
  if (ec != std::errc() || end == text.data())
    return base::failf("failed to measure the tree: du printed \"{}\"", base::trimSpace(text));
  return value;
}

}  // namespace

// Takes two du runs, since --inodes makes du print counts in place of sizes. --apparent-size with
// -B1 sums file lengths in bytes, not the blocks they occupy on the host.
base::Result<TreeUsage> measureTree(const base::PrivilegedSeam& seam, const std::string& tree) {
  // The tree belongs to root and holds directories only root may read.
  OAK_ASSIGN(std::int64_t bytes, duNumber(seam, {"-s", "-B1", "--apparent-size", tree}));
  OAK_ASSIGN(std::int64_t inodes, duNumber(seam, {"-s", "--inodes", tree}));
  return TreeUsage{bytes, inodes};
}

base::Status checkTreeFits(const TreeUsage& usage, std::string_view sizeText, std::int64_t imageBytes,
                           std::int64_t rootBytes) {
  // Many small files can run out of inodes before space: 200000 inodes need 3276800000 bytes at
  // this ratio, even if their contents come to 1 GiB.
  const std::int64_t data = std::max(usage.bytes, usage.inodes * kBytesPerInode);
  // A tenth plus 64 MiB is added on top: 1000 MiB of data needs 1164 MiB.
  const std::int64_t needed = data + data / 10 + 64 * kMiB;
  if (needed <= rootBytes) return {};
  // The partitions around the root stay as they are; round up to 100 MiB.
  const std::int64_t image = needed + (imageBytes - rootBytes);
  // Counted in MiB to match the "M" in the message: an image of 1265 MiB gives 13 steps of 100, so
  // 1300.
  const std::int64_t suggestion = (image + 100 * kMiB - 1) / (100 * kMiB) * 100;
  return base::failf("image size {} is too small for the tree ({:.1f} GiB used); use at least {}M", sizeText,
                     static_cast<double>(usage.bytes) / kGiB, suggestion);
}

std::int64_t neededBytes(const TreeUsage& usage, recipe::FileSystem fs) {
  const std::int64_t data = std::max(usage.bytes, usage.inodes * kBytesPerInode);
  const std::int64_t needed = data + data / 10 + 64 * kMiB;
  // Rounding up to a whole MiB keeps the division by kMiB in sizeLayout exact.
  return (std::max(needed, recipe::smallestFileSystem(fs)) + kMiB - 1) / kMiB * kMiB;
}

// Works in three passes: measure each directory, take nested partitions' files out of their
// parents, then fill in or check sizes. The plan is changed in place, so an error can leave
// earlier partitions already sized.
base::Status sizeLayout(const base::PrivilegedSeam& seam, ImagePlan& plan, const std::string& tree) {
  auto& parts = plan.partitions;
  // What each mount point's directory holds, without the partitions mounted below it.
  std::vector<TreeUsage> usage(parts.size());
  auto holdsFiles = [&](const recipe::PartitionRequest& r) {
    return !r.mountpoint.empty() && r.type != recipe::PartitionType::Esp && r.fs != recipe::FileSystem::None &&
           r.fs != recipe::FileSystem::Swap;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!holdsFiles(parts[i])) continue;
    const std::string dir = parts[i].mountpoint == "/" ? tree : tree + parts[i].mountpoint;
    struct stat st{};
    // lstat does not follow a link. A mount point that is missing or no directory keeps zero usage
    // and gets just the minimum size.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      OAK_ASSIGN(usage[i], measureTree(seam, dir));
    }
  }
  auto inside = [](const std::string& child, const std::string& parent) {
    // The added slash keeps /variable from counting as inside /var; "/" needs its own case because
    // no path starts with "//".
    return child != parent && (parent == "/" || child.starts_with(parent + "/"));
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!holdsFiles(parts[i])) continue;
    // Only the nearest enclosing partition gives up a nested one's files.
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j == i || !holdsFiles(parts[j]) || !inside(parts[j].mountpoint, parts[i].mountpoint)) continue;
      // For / and /var/log, a partition at /var lies between them and clears this.
      bool nearest = true;
      for (size_t k = 0; k < parts.size(); ++k)
        if (k != i && k != j && holdsFiles(parts[k]) && inside(parts[k].mountpoint, parts[i].mountpoint) &&
            inside(parts[j].mountpoint, parts[k].mountpoint))
          nearest = false;
      if (!nearest) continue;
      // Stopping at 0 keeps a negative usage out of neededBytes.
      usage[i].bytes = std::max<std::int64_t>(0, usage[i].bytes - usage[j].bytes);
      usage[i].inodes = std::max<std::int64_t>(0, usage[i].inodes - usage[j].inodes);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    auto& r = parts[i];
    if (!holdsFiles(r)) continue;
    const std::int64_t needed = neededBytes(usage[i], r.fs);
    if (!r.sizeBytes) {
      r.sizeBytes = needed;
      r.sizeText = fmt::format("{}M", needed / kMiB);
    } else if (*r.sizeBytes < needed) {
      return base::failf("partition {} ({}, {}): size {} cannot hold its files: they need {}M", i + 1,
                         recipe::factsOf(r.type).name, r.mountpoint, r.sizeText, needed / kMiB);
    }
  }
  // Both calls come after the loop, when every partition that holds files has a size.
  recipe::sizeVerityPartition(parts);
  placePartitions(plan);
  return {};
}

}  // namespace oak::disk
