#pragma once
// Disk images: empty image files of the qemu stage, and the bootable image of a build.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "recipe/recipe.h"
#include "target/stage_context.h"

namespace oak::disk {

inline constexpr std::int64_t kBootableImageSize = 5368709120;  // 5 GiB

// A raw file of `sizeBytes`: with qemu-img, else as a sparse file.
base::Status createRawImage(const std::string& outputFile, std::int64_t sizeBytes, const base::Logger& logger);
// One empty image in `outputDir`, named FILENAME.FORMAT.
base::Status createQemuImage(const std::string& format, const std::string& size, const std::string& filename,
                             const std::string& outputDir, const base::Logger& logger);

// The qemu stage: one empty image per requested format in WORK/output.
base::Status runQemu(target::StageContext& ctx, const recipe::Options& options);

// A GPT image at `outputPath` holding a copy of `rootfs`, made through a loop device
// and a mount below `workDir`, with its boot files and boot loader.
base::Status createBootableImage(const std::string& rootfs, const std::string& outputPath, const std::string& workDir,
                                 const base::Logger& logger);

// Whether a failed disk image may be replaced by the short text placeholder.
enum class Placeholder { Refuse, Allow };

// WORK/output/NAME.img: the bootable image. When it cannot be made the build fails
// and no file is left at that path, unless the placeholder is allowed: then a short
// text takes its place.
base::Result<std::string> createFinalImage(const recipe::Recipe& recipe, const std::string& rootfs,
                                           const std::string& workDir, const base::Logger& logger,
                                           Placeholder placeholder = Placeholder::Refuse);

}  // namespace oak::disk
