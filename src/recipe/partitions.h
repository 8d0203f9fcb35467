#pragma once
// output.partitions read and checked: the partition layout a recipe asks for, each
// entry with its defaults filled in, the BIOS boot and EFI system partitions its boot
// mode needs added where the list leaves them out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recipe/architecture.h"
#include "recipe/output_options.h"
#include "recipe/recipe.h"

namespace oak::recipe {

enum class PartitionType { Esp, Bios, Root, Var, Home, Srv, Swap, Linux, RootVerity };
enum class FileSystem { Ext4, Xfs, Btrfs, Vfat, Swap, None };

struct PartitionTypeFacts {
  PartitionType type;
  std::string_view name;        // as recipes write it
  std::string_view mountpoint;  // implied; empty: none (or, for linux, the recipe's)
  FileSystem defaultFs;
  std::string_view repartType;  // systemd-repart's Type= for it
};

std::span<const PartitionTypeFacts> partitionTypes();
const PartitionTypeFacts& factsOf(PartitionType type);
std::optional<PartitionType> parsePartitionType(std::string_view name);
std::optional<FileSystem> parseFileSystem(std::string_view name);
std::string_view fileSystemName(FileSystem fs);
// The GPT partition type GUID the booted system discovers it by.
std::string_view typeGuid(PartitionType type, Architecture arch);

// The smallest file system each tool makes (0: no floor of its own).
std::int64_t smallestFileSystem(FileSystem fs);

struct PartitionRequest {
  PartitionType type = PartitionType::Linux;
  FileSystem fs = FileSystem::None;
  std::string mountpoint{};                 // empty: none (bios, swap, unformatted)
  std::optional<std::int64_t> sizeBytes{};  // nullopt: "min", from the files at build time
  std::string sizeText{};                   // as written ("" for the BIOS boot partition)
  bool grow = false;
  std::string label{};    // the GPT name and the file system's label
  std::string options{};  // its fstab entry's
  bool added = false;   // not in the list: the boot mode needs it
  bool verity = false;  // the root: read-only, its hash tree in the root-verity partition after it
};

struct PartitionsRead {
  std::vector<PartitionRequest> partitions;  // empty: the recipe gives none
  std::vector<std::string> problems;         // each one line, led by "output.partitions"
};

// Every rule of a layout: known types and file systems, one root, the boot mode's
// partitions (added when missing), unique mount points, one grow (the last), sizes.
PartitionsRead readPartitions(const Recipe& recipe);

// What dm-verity's hash tree of `dataBytes` takes (4 KiB blocks, SHA-256, with
// veritysetup's superblock), in whole MiB.
std::int64_t verityHashBytes(std::int64_t dataBytes);

// Sizes the root-verity partition from its root, once the root's size is known.
void sizeVerityPartition(std::vector<PartitionRequest>& partitions);

// Whether the recipe's layout has a root with verity: true (under boot: uki).
bool layoutVerity(const Recipe& recipe);

// Whether the recipe's layout has a partition that grows on boot.
bool layoutGrows(const Recipe& recipe);

}  // namespace oak::recipe
