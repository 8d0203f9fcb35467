#pragma once
// What a disk image says it is built for, read from its partition table and its EFI
// system partition without attaching or mounting anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/architecture.h"
#include "vm/qemu_command.h"

namespace oak::vm {

// One partition of sfdisk's --json reading of a GPT, in sectors.
struct TablePartition {
  std::string type;  // the type GUID, lower case
  std::int64_t start = 0;
  std::int64_t size = 0;
};
struct PartitionTable {
  std::int64_t sectorSize = 512;
  std::vector<TablePartition> partitions;
};
// sfdisk --json's text; nothing when it is no GPT's description.
std::optional<PartitionTable> parsePartitionTable(std::string_view json);

struct ImageArchitecture {
  recipe::Architecture arch;
  std::string evidence;  // what said so: "EFI/BOOT/BOOTAA64.EFI", "its root partition's type"
};

// The architecture the image's root partition type names (root-x86-64, root-arm64),
// else the one whose removable-media loader its EFI system partition holds in EFI/BOOT;
// nothing when it says neither or cannot be read so. A raw image is read in place; of
// another format the table and the first MiBs of the ESP are copied out first
// (qemu-img dd into a private temporary directory), never the whole image.
std::optional<ImageArchitecture> imageArchitecture(const std::string& image, ImageFormat format);

}  // namespace oak::vm
