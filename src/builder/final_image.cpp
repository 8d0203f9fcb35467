// The final image: the bootable disk image, or a short text in its place.
#include "base/files.h"
#include "base/paths.h"
#include "builder/builder.h"

namespace oak::builder {

base::Result<std::string> Builder::createFinalImage() {
  logger_.info("Creating final output image");
  const std::string outputDir = base::joinPath(workDir_, "output");
  auto rootfs = artifacts_.find("rootfs");
  if (rootfs == artifacts_.end()) return base::fail("rootfs not found in artifacts");
  // The recipe name becomes a file name: it must not lead out of the output folder.
  if (!base::isSafeFileName(recipe_.name))
    return base::failf("invalid recipe name \"{}\": not usable as a file name", recipe_.name);
  const std::string imagePath = base::joinPath(outputDir, recipe_.name + ".img");

  if (auto st = createBootableImage(rootfs->second, imagePath); !st) {
    logger_.warn("Failed to create bootable image: {}, falling back to placeholder", st.error().message());
    const std::string placeholder =
        fmt::format("oakrune image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
                    recipe_.name, recipe_.baseImage, recipe_.stages.size());
    if (auto written = base::writeFile(imagePath, placeholder, 0644); !written)
      return base::failWrap(written.error(), "failed to create fallback image");
  }
  return imagePath;
}

}  // namespace oak::builder
