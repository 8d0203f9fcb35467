#include "disk/layout.h"

#include <fcntl.h>
#include <unistd.h>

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
