#include "disk/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/owners.h"

namespace oak::disk {

namespace {

constexpr std::int64_t kAlign = 2048;       // 1 MiB in sectors
constexpr std::int64_t kGptTrailer = 33;    // backup table and header at the end
constexpr std::int64_t kMinRootSectors = 16 * 2048;

std::string sectors(std::int64_t s) { return std::to_string(s) + "s"; }

base::Result<std::array<unsigned char, 16>> randomBytes() {
  std::array<unsigned char, 16> bytes{};
  base::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::failWrap(base::systemError("open", "/dev/urandom", errno), "failed to make a UUID");
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::failWrap(base::systemError("read", "/dev/urandom", n < 0 ? errno : EIO), "failed to make a UUID");
    got += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

std::int64_t overheadBytes(recipe::BootMode mode) {
  return 3 * 1048576LL + (mode != recipe::BootMode::Bios ? kEspBytes : 0);
}

base::Result<Layout> planLayout(std::int64_t imageBytes, recipe::BootMode mode, RootPlace place) {
  Layout layout;
  layout.sectors = imageBytes / kSector;
  layout.rootFirst = kAlign;
  layout.biosPartition = mode != recipe::BootMode::Uefi;
  // Ends on a MiB boundary, so the root file system's size is a whole number of blocks.
  std::int64_t end = (layout.sectors - kGptTrailer) / kAlign * kAlign;
  if (mode != recipe::BootMode::Bios) {
    // parted numbers partitions in the order they are made: 3 after the BIOS boot
    // partition, whatever their places on the disk, so the root stays partition 1.
    layout.espNumber = layout.biosPartition ? 3 : 2;
    if (place == RootPlace::Last) {
      layout.espFirst = kAlign;
      layout.espLast = kAlign + kEspBytes / kSector - 1;
      layout.rootFirst = layout.espLast + 1;
    } else {
      layout.espFirst = end - kEspBytes / kSector;
      layout.espLast = end - 1;
      end = layout.espFirst;
    }
  }
  layout.rootLast = end - 1;
  if (layout.rootLast - layout.rootFirst + 1 < kMinRootSectors)
    return base::failf("image of {} bytes is too small for its partitions", imageBytes);
  return layout;
}

std::vector<PartedStep> partedCommands(const std::string& disk, const Layout& layout) {
  // One parted run for the whole table: each run re-reads the disk and, on a loop
  // device, waits for the kernel's new partition nodes, so six runs cost six waits.
  std::vector<std::string> argv{"parted", disk, "mklabel", "gpt", "mkpart", "primary", "ext4",
                                sectors(layout.rootFirst), sectors(layout.rootLast)};
  // GRUB for PC BIOS on GPT embeds its core image in a BIOS boot partition; the
  // gap before 1 MiB holds it, and numbering it 2 keeps the root partition at p1.
  if (layout.biosPartition) argv.insert(argv.end(), {"mkpart", "bios", "34s", "2047s", "set", "2", "bios_grub", "on"});
  if (layout.espNumber)
    argv.insert(argv.end(), {"mkpart", "ESP", "fat32", sectors(layout.espFirst), sectors(layout.espLast), "set",
                             std::to_string(layout.espNumber), "esp", "on"});
  return {PartedStep{std::move(argv), "failed to create partition table"}};
}

std::int64_t layoutBytes(const std::vector<recipe::PartitionRequest>& requests) {
  std::int64_t sectors = 2 * kAlign;
  for (const auto& r : requests)
    if (r.type != recipe::PartitionType::Bios) sectors += (r.sizeBytes.value_or(0) + 1048575) / 1048576 * kAlign;
  return sectors * kSector;
}

base::Result<Layout> placeLayout(const std::vector<recipe::PartitionRequest>& requests, std::int64_t imageBytes,
                                 recipe::Architecture arch) {
  Layout layout;
  layout.sectors = imageBytes / kSector;
  const std::int64_t end = (layout.sectors - kGptTrailer) / kAlign * kAlign;
  std::int64_t cursor = kAlign;
  int number = 0;
  for (const auto& r : requests) {
    Partition p{.number = ++number, .request = r, .typeGuid = std::string(recipe::typeGuid(r.type, arch))};
    if (r.type == recipe::PartitionType::Bios) {
      // GRUB's core image for PC BIOS: the gap between the table and 1 MiB holds it.
      p.first = 34;
      p.last = kAlign - 1;
    } else {
      if (!r.sizeBytes) return base::failf("partition {} ({}) has no size yet", p.number, recipe::factsOf(r.type).name);
      const std::int64_t sectors = (*r.sizeBytes + 1048575) / 1048576 * kAlign;
      p.first = cursor;
      p.last = r.grow ? std::max(end, cursor + sectors) - 1 : cursor + sectors - 1;
      cursor = p.last + 1;
    }
    layout.partitions.push_back(std::move(p));
  }
  if (cursor > end)
    return base::failf("the partitions need {} MiB, more than the image's {} MiB", (cursor + kAlign) / kAlign,
                       imageBytes / 1048576);
  for (const auto& p : layout.partitions) {
    switch (p.request.type) {
      case recipe::PartitionType::Root:
        layout.rootFirst = p.first;
        layout.rootLast = p.last;
        break;
      case recipe::PartitionType::Bios: layout.biosPartition = true; break;
      case recipe::PartitionType::Esp:
        layout.espNumber = p.number;
        layout.espFirst = p.first;
        layout.espLast = p.last;
        break;
      default: break;
    }
  }
  return layout;
}

std::string sfdiskScript(const Layout& layout, const std::string& diskGuid, const std::vector<std::string>& partGuids) {
  std::string text = "label: gpt\n";
  if (!diskGuid.empty()) text += "label-id: " + diskGuid + "\n";
  // The BIOS boot partition lies before 1 MiB, where sfdisk would put nothing by itself.
  text += "first-lba: 34\n";
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const Partition& p = layout.partitions[i];
    text += fmt::format("start={}, size={}, type={}, name=\"{}\"", p.first, p.last - p.first + 1, p.typeGuid,
                        p.request.label);
    if (i < partGuids.size() && !partGuids[i].empty()) text += ", uuid=" + partGuids[i];
    text += "\n";
  }
  return text;
}

base::Result<std::string> newUuid() {
  OAK_ASSIGN(auto b, randomBytes());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

base::Result<std::string> newFatVolumeId() {
  OAK_ASSIGN(auto b, randomBytes());
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}", b[0], b[1], b[2], b[3]);
}

}  // namespace oak::disk
