#pragma once
// The partition layout of a bootable image: ext4 root as partition 1, the BIOS boot
// partition as 2 in the gap before 1 MiB, the EFI system partition at the disk's end
// (or, for a root that grows to its disk, at 1 MiB before the root).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/output_options.h"
#include "recipe/partitions.h"

namespace oak::disk {

inline constexpr std::int64_t kSector = 512;
inline constexpr std::int64_t kEspBytes = 256 * 1048576LL;

// One partition of a recipe's layout, in its place. A verity pass can add one more:
// each is a file system image placed at its offset.
struct Partition {
  int number = 0;  // in the table: the list's order
  recipe::PartitionRequest request{};
  std::string typeGuid{};
  std::int64_t first = 0, last = 0;  // sectors

  std::int64_t bytes() const { return (last - first + 1) * kSector; }
  std::int64_t offset() const { return first * kSector; }
};

struct Layout {
  std::int64_t sectors = 0;  // of the whole image
  std::int64_t rootFirst = 0, rootLast = 0;
  bool biosPartition = false;
  int espNumber = 0;  // 0: no EFI system partition
  std::int64_t espFirst = 0, espLast = 0;
  // A recipe's layout; empty for the default one above (whose fields it fills too).
  std::vector<Partition> partitions{};

  const Partition* find(recipe::PartitionType type) const {
    for (const auto& p : partitions)
      if (p.request.type == type) return &p;
    return nullptr;
  }
  std::int64_t rootBytes() const { return (rootLast - rootFirst + 1) * kSector; }
  std::int64_t espBytes() const { return espNumber ? (espLast - espFirst + 1) * kSector : 0; }
};

// What the partitions around the root take at most: the gap before it, the
// alignment at the end, the EFI system partition.
std::int64_t overheadBytes(recipe::BootMode mode);

// Where the root partition lies: before the EFI system partition, or physically last
// so that it can grow into the space a larger disk adds after it.
enum class RootPlace { BeforeEsp, Last };

// Fails when the image is too small to hold the partitions at all.
base::Result<Layout> planLayout(std::int64_t imageBytes, recipe::BootMode mode, RootPlace place = RootPlace::BeforeEsp);

// The image size a recipe's layout needs: every partition at its size, 1 MiB before
// the first and 1 MiB after the last. Every request has its size.
std::int64_t layoutBytes(const std::vector<recipe::PartitionRequest>& requests);

// A recipe's layout on a disk of `imageBytes`, in the list's order; the growing
// partition fills the disk's end. Fails when the partitions do not fit.
base::Result<Layout> placeLayout(const std::vector<recipe::PartitionRequest>& requests, std::int64_t imageBytes,
                                 recipe::Architecture arch);

// The sfdisk script that writes a recipe's layout: types, names and, when given, the
// disk's and each partition's GUID (else sfdisk draws them).
std::string sfdiskScript(const Layout& layout, const std::string& diskGuid, const std::vector<std::string>& partGuids);

struct PartedStep {
  std::vector<std::string> argv;
  std::string context;  // the error's prefix when the step fails
};
// The parted call that writes `layout` onto `disk` (a loop device or the image file).
std::vector<PartedStep> partedCommands(const std::string& disk, const Layout& layout);

// A random UUID (version 4) for the root file system; a FAT volume id "ABCD-1234".
base::Result<std::string> newUuid();
base::Result<std::string> newFatVolumeId();

}  // namespace oak::disk
