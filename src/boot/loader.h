#pragma once
// The boot files of a mounted disk image and its boot loader.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/logger.h"

namespace oak::boot {

enum class BootLoader { None, Grub, Extlinux };

// Writes fstab, inittab, rcS and cmdline.txt into the image mounted at `mountPoint`
// and installs GRUB on `loopDevice` (or extlinux when GRUB is missing); gives the
// boot loader that was installed, None when no loader could be.
base::Result<BootLoader> installBootFiles(const std::string& mountPoint, const std::string& loopDevice,
                              const base::Logger& logger);

// The newest kernel version in `bootDir` that has its initial RAM disk beside it.
std::optional<std::string> newestKernelVersion(const std::string& bootDir);

}  // namespace oak::boot
