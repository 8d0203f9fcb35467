// The final image: the bootable disk image, or (only when asked for) a short text in its place.
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "disk/image.h"
#include "disk/resources.h"

namespace oak::disk {

base::Result<std::string> createFinalImage(const recipe::Recipe& recipe, const std::string& rootfs,
                                           const std::string& workDir, const base::Logger& logger,
                                           Placeholder placeholder) {
  logger.info("Creating final output image");
  const std::string outputDir = base::joinPath(workDir, "output");
  // The recipe name becomes a file name: it must not lead out of the output folder.
  if (!base::isSafeFileName(recipe.name))
    return base::failf("invalid recipe name \"{}\": not usable as a file name", recipe.name);
  const std::string imagePath = base::joinPath(outputDir, recipe.name + ".img");

  if (auto st = createBootableImage(rootfs, imagePath, workDir, logger); !st) {
    // An attach cut short by an interrupt may have attached a device whose name never
    // came back; and a partial raw file could pass for an image: neither stays.
    if (auto detached = detachAllFrom(imagePath, "left by this build", logger); !detached)
      logger.warn("Could not release the loop devices of {}: {}", imagePath, detached.error().message());
    ::unlink(imagePath.c_str());
    if (placeholder == Placeholder::Refuse) return std::unexpected(st.error());
    logger.warn("Failed to create bootable image: {}, falling back to placeholder", st.error().message());
    const std::string placeholder =
        fmt::format("oakrune image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
                    recipe.name, recipe.baseImage, recipe.stages.size());
    if (auto written = base::writeFile(imagePath, placeholder, 0644); !written)
      return base::failWrap(written.error(), "failed to create fallback image");
  }
  return imagePath;
}

}  // namespace oak::disk
