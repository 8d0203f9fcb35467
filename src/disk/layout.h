#pragma once
// The partition layout of a bootable image: ext4 root as partition 1, the BIOS boot
// partition as 2 in the gap before 1 MiB, the EFI system partition at the disk's end
// (or, for a root that grows to its disk, at 1 MiB before the root).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/output_options.h"

namespace oak::disk {

inline constexpr std::int64_t kSector = 512;
inline constexpr std::int64_t kEspBytes = 256 * 1048576LL;

struct Layout {
  std::int64_t sectors = 0;  // of the whole image
  std::int64_t rootFirst = 0, rootLast = 0;
  bool biosPartition = false;
  int espNumber = 0;  // 0: no EFI system partition
  std::int64_t espFirst = 0, espLast = 0;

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
