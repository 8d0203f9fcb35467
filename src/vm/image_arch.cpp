#include "vm/image_arch.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "vm/image_check.h"

namespace oak::vm {
namespace {

constexpr std::string_view kEspType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
// The part of an ESP copied out of an image that is not raw: its FATs and the
// directories made first (EFI/BOOT is) lie at its start; the rest reads as zeros.
constexpr std::int64_t kEspHead = 16 << 20;

std::optional<PartitionTable> readTable(const std::string& file) {
  auto json = base::runStep(base::cmd("sfdisk", {"--json", file}, base::Output::CaptureStdout));
  if (!json) return std::nullopt;
  return parsePartitionTable(*json);
}

std::optional<ImageArchitecture> byRootType(const PartitionTable& table) {
  for (const auto& p : table.partitions)
    for (recipe::Architecture arch : recipe::architectures())
      if (p.type == recipe::factsOf(arch).rootTypeGuid) return ImageArchitecture{arch, "its root partition's type"};
  return std::nullopt;
}

const TablePartition* espOf(const PartitionTable& table) {
  for (const auto& p : table.partitions)
    if (p.type == kEspType) return &p;
  return nullptr;
}

// The loader mdir lists in ::/EFI/BOOT of the FAT file system `fat` ("FILE" or "FILE@@OFFSET").
std::optional<ImageArchitecture> byLoader(const std::string& fat) {
  auto listing = base::runStep(base::cmd("mdir", {"-b", "-i", fat, "::/EFI/BOOT"}, base::Output::CaptureStdout));
  if (!listing) return std::nullopt;
  for (const auto& line : base::splitLines(*listing)) {
    // FAT keeps names in any case.
    const std::string name = base::toLower(base::baseName(base::trimSpace(line)));
    for (recipe::Architecture arch : recipe::architectures())
      if (name == base::toLower(recipe::factsOf(arch).efiLoader))
        return ImageArchitecture{arch, fmt::format("EFI/BOOT/{}", recipe::factsOf(arch).efiLoader)};
  }
  return std::nullopt;
}

std::optional<ImageArchitecture> ofRaw(const std::string& path) {
  // mtools reads "FILE@@OFFSET": a path holding that marker cannot be named to it.
  if (path.find("@@") != std::string::npos) return std::nullopt;
  const auto table = readTable(path);
  if (!table) return std::nullopt;
  if (auto found = byRootType(*table)) return found;
  const TablePartition* esp = espOf(*table);
  if (!esp) return std::nullopt;
  return byLoader(fmt::format("{}@@{}", path, esp->start * table->sectorSize));
}

std::optional<std::int64_t> virtualSize(const std::string& image, ImageFormat format) {
  auto answer = base::runStep(imageInfoCommand(image, format));
  if (!answer) return std::nullopt;
  const size_t start = answer->starts_with('{') ? 0 : answer->find("\n{");
  if (start == std::string::npos) return std::nullopt;
  try {
    const auto info = nlohmann::json::parse(answer->substr(start));
    const auto size = info.at("virtual-size").get<std::int64_t>();
    if (size > 0) return size;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// Bytes [offset, offset + length) of the image as a raw file `out` of `fileSize` bytes
// (the rest sparse). qemu-img dd's count is where the copy ends, counted from the
// start, in the qemu-img of bookworm; a count read as a length copies more, never less,
// and the file is cut to its size after.
bool copyOut(const std::string& image, ImageFormat format, std::int64_t offset, std::int64_t length,
             const std::string& out, std::int64_t fileSize) {
  std::int64_t block = 1 << 20;
  while (block > 512 && (offset % block != 0 || length % block != 0)) block /= 2;
  if (offset % block != 0 || length % block != 0) return false;
  std::vector<std::string> args{"dd", "-U", "-f", std::string(formatName(format)), "-O", "raw",
                                fmt::format("bs={}", block), fmt::format("count={}", (offset + length) / block)};
  if (offset > 0) args.push_back(fmt::format("skip={}", offset / block));
  args.push_back("if=" + base::absolutePath(image));
  args.push_back("of=" + out);
  if (!base::runStep(base::cmd(std::string(kImageTool), std::move(args), base::Output::CaptureCombined))) return false;
  return ::truncate(out.c_str(), static_cast<off_t>(fileSize)) == 0;
}

std::optional<ImageArchitecture> ofCopy(const std::string& image, ImageFormat format) {
  const auto size = virtualSize(image, format);
  if (!size) return std::nullopt;
  auto scratch = base::TempDir::create("oakrune-boot");
  if (!scratch) return std::nullopt;
  // The primary GPT lies in the first MiB; the backup at the end is left out.
  const std::string head = base::joinPath(scratch->path(), "head.img");
  if (!copyOut(image, format, 0, std::min<std::int64_t>(*size, 1 << 20), head, *size)) return std::nullopt;
  const auto table = readTable(head);
  if (!table) return std::nullopt;
  if (auto found = byRootType(*table)) return found;
  const TablePartition* esp = espOf(*table);
  if (!esp) return std::nullopt;
  const std::int64_t offset = esp->start * table->sectorSize, bytes = esp->size * table->sectorSize;
  if (offset < 0 || bytes <= 0 || offset + bytes > *size) return std::nullopt;
  const std::string fat = base::joinPath(scratch->path(), "esp.img");
  if (!copyOut(image, format, offset, std::min(bytes, kEspHead), fat, bytes)) return std::nullopt;
  return byLoader(fat);
}

}  // namespace

std::optional<PartitionTable> parsePartitionTable(std::string_view json) {
  try {
    const auto doc = nlohmann::json::parse(json).at("partitiontable");
    if (doc.value("label", "") != "gpt") return std::nullopt;
    PartitionTable table;
    table.sectorSize = doc.value("sectorsize", std::int64_t{512});
    if (table.sectorSize <= 0) return std::nullopt;
    for (const auto& part : doc.value("partitions", nlohmann::json::array()))
      table.partitions.push_back({.type = base::toLower(part.value("type", "")),
                                  .start = part.value("start", std::int64_t{0}),
                                  .size = part.value("size", std::int64_t{0})});
    return table;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<ImageArchitecture> imageArchitecture(const std::string& image, ImageFormat format) {
  if (format == ImageFormat::Raw) return ofRaw(base::absolutePath(image));
  return ofCopy(image, format);
}

}  // namespace oak::vm
