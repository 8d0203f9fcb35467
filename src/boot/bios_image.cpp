// GRUB for PC BIOS written straight into an image file, for images made without a
// loop device: what grub-install does on a disk, done on the file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "boot/loader.h"

namespace oak::boot {

namespace {

constexpr const char* kBootImage = "/usr/lib/grub/i386-pc/boot.img";
constexpr std::int64_t kSectorBytes = 512;
// The boot sector's code ends where the disk signature and partition table begin.
constexpr size_t kBootCodeBytes = 440;
constexpr size_t kKernelSectorOffset = 0x5c;  // boot.img: first sector of core.img
constexpr size_t kBootDriveOffset = 0x64;     // boot.img: 0xff, the drive the BIOS booted
constexpr size_t kBlockListOffset = 0x200 - 12;  // diskboot: start, length, segment
constexpr std::uint16_t kLoadSegment = 0x820;

// Everything normal mode and our grub.cfg use is built in: the root file system
// holds no i386-pc modules when grub-install never ran.
constexpr const char* kModules[] = {"biosdisk", "part_gpt", "ext2", "search", "search_fs_uuid", "normal", "linux",
                                    "configfile", "serial", "terminal", "echo", "test", "gzio"};

void putLittleEndian(std::string& bytes, size_t offset, std::uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

base::Status writeAt(int fd, const std::string& bytes, std::int64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::failWrap(base::systemError("write", path, n < 0 ? errno : EIO), "failed to write GRUB");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

base::Status writeBiosLoader(const std::string& imagePath, std::int64_t firstSector, std::int64_t maxSectors,
                             const std::string& rootUuid, const base::WorkLayout& work, const base::Logger& logger,
                             base::Output shown, const CoreImageUse& keepCore) {
  logger.info("Writing GRUB for PC BIOS into the image");
  const std::string early = work.biosEarlyConfig();
  const std::string coreFile = work.biosCoreImage();
  base::ScopeGuard removeFiles([&] {
    ::unlink(coreFile.c_str());
    ::unlink(early.c_str());
  });
  OAK_TRY_WRAP(base::writeFile(early, fmt::format("search --no-floppy --fs-uuid --set=root {}\n"
                                                  "set prefix=($root)/boot/grub\n",
                                                  rootUuid)),
               "failed to write GRUB's early configuration");
  std::vector<std::string> argv{"-O", "i386-pc", "-o", coreFile, "-c", early, "-p", "/boot/grub"};
  argv.insert(argv.end(), std::begin(kModules), std::end(kModules));
  OAK_TRY(base::runStep(base::cmd("grub-mkimage", argv, shown), "failed to build the BIOS boot loader"));

  OAK_ASSIGN(std::string boot, base::readFile(kBootImage));
  OAK_ASSIGN(std::string core, base::readFile(coreFile));
  if (boot.size() != kSectorBytes) return base::failf("failed to build the BIOS boot loader: {} is not one sector", kBootImage);
  const std::int64_t sectors = (static_cast<std::int64_t>(core.size()) + kSectorBytes - 1) / kSectorBytes;
  if (core.size() < kSectorBytes || sectors > maxSectors)
    return base::failf("failed to build the BIOS boot loader: core image of {} bytes does not fit {} sectors",
                       core.size(), maxSectors);
  core.resize(static_cast<size_t>(sectors * kSectorBytes), '\0');
  putLittleEndian(boot, kKernelSectorOffset, static_cast<std::uint64_t>(firstSector), 8);
  boot[kBootDriveOffset] = static_cast<char>(0xff);
  // The first sector of core.img loads the rest from the sectors right after it.
  putLittleEndian(core, kBlockListOffset, static_cast<std::uint64_t>(firstSector + 1), 8);
  putLittleEndian(core, kBlockListOffset + 8, static_cast<std::uint64_t>(sectors - 1), 2);
  putLittleEndian(core, kBlockListOffset + 10, kLoadSegment, 2);

  base::Fd fd(::open(imagePath.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return base::failWrap(base::systemError("open", imagePath, errno), "failed to write GRUB");
  OAK_TRY(writeAt(fd.get(), boot.substr(0, kBootCodeBytes), 0, imagePath));
  OAK_TRY(writeAt(fd.get(), core, firstSector * kSectorBytes, imagePath));
  if (keepCore) OAK_TRY(keepCore(coreFile));
  logger.info("GRUB installed successfully");
  return {};
}

}  // namespace oak::boot
