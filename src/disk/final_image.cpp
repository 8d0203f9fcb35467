// The final image: the bootable disk image in every requested format, or (only when
// asked for) a short text in its place.
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "disk/image.h"
#include "disk/reproducible.h"
#include "disk/resources.h"

namespace oak::disk {

base::Result<FinalImage> createFinalImage(const recipe::CheckedRecipe& checked, const ImagePlan& plan,
                                          const std::string& rootfs, const base::WorkLayout& work,
                                          const base::Logger& logger, const base::RunHost& host,
                                          Placeholder placeholder, const RawReady& rawReady, HoldJournal* journal) {
  logger.info("Creating final output image");
  const recipe::Recipe& recipe = checked.recipe();
  FinalImage result;
  result.rawPath = work.image(plan.name);
  // Before anything is made: a tree that does not fit fails the build at once. A
  // layout's partitions are each measured, and a "min" one sized, from their files.
  ImagePlan sized = plan;
  if (plan.partitions.empty()) {
    OAK_ASSIGN(const TreeUsage usage, measureTree(host.seam, rootfs));
    OAK_TRY(checkTreeFits(usage, plan.sizeText, plan.sizeBytes, plan.sizeBytes - overheadBytes(plan.boot.mode)));
  } else {
    OAK_TRY(sizeLayout(host.seam, sized, rootfs));
    if (!sized.layoutError.empty()) return base::fail(sized.layoutError);
  }
  const ImageRequest request{.plan = sized,
                             .rootfs = rootfs,
                             .outputPath = result.rawPath,
                             .work = work,
                             .sandbox = host.sandbox,
                             .seam = host.seam,
                             .journal = journal};

  auto made = createBootableImage(request, logger);
  if (made) result.tree = *made;
  if (auto st = made; !st) {
    // An attach cut short by an interrupt may have attached a device whose name never
    // came back; and a partial raw file could pass for an image: neither stays.
    if (auto detached = detachAllFrom(host.seam, result.rawPath, "left by this build", logger); !detached)
      logger.warn("Could not release the loop devices of {}: {}", result.rawPath, detached.error().message());
    ::unlink(result.rawPath.c_str());
    if (placeholder == Placeholder::Refuse) return std::unexpected(st.error());
    logger.warn("Failed to create bootable image: {}, falling back to placeholder", st.error().message());
    const std::string placeholder =
        fmt::format("oakrune image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
                    recipe.name, recipe.baseImage, recipe.stages.size());
    if (auto written = base::writeFile(result.rawPath, placeholder, 0644); !written)
      return base::failWrap(written.error(), "failed to create fallback image");
    result.placeholderReason = st.error().message();
    return result;
  }
  if (rawReady) rawReady(result.rawPath);
  const Compress compress = plan.compress ? Compress::Yes : Compress::No;
  OAK_ASSIGN(result.images, convertImages(result.rawPath, plan.formats(), compress, logger, host.sandbox.shown));
  if (plan.seed) OAK_TRY(fixConvertedIds(result.images, *plan.seed));
  return result;
}

}  // namespace oak::disk
