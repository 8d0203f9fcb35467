// The final image: the bootable disk image in every requested format, or (only when
// asked for) a short text in its place.
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "disk/image.h"
#include "disk/reproducible.h"
#include "disk/resources.h"

namespace oak::disk {

base::Result<FinalImage> createFinalImage(const recipe::CheckedRecipe& checked, const std::string& rootfs,
                                          const base::WorkLayout& work, const base::Logger& logger,
                                          const base::RunHost& host, Placeholder placeholder, const system::BuildRecord& record,
                                          const RawReady& rawReady, HoldJournal* journal) {
  const recipe::Recipe& recipe = checked.recipe();
  logger.info("Creating final output image");
  OAK_ASSIGN(const std::int64_t sizeBytes, recipe::imageSizeBytes(recipe.output));
  const auto bootMode = recipe::bootModeFor(recipe);
  if (!bootMode) return base::failf("unsupported output boot \"{}\" for {}", recipe.output.boot, recipe.architecture);
  const recipe::BootMode mode = *bootMode;

  // cp -a through a mount cannot give fixed times: a reproducible build fills the
  // file system with mkfs.ext4 -d.
  const std::optional<repro::Seed>& seed = record.seed;
  FinalImage result;
  result.rawPath = work.image(recipe.name);
  const ImageRequest request{.rootfs = rootfs,
                             .outputPath = result.rawPath,
                             .work = work,
                             .sizeBytes = sizeBytes,
                             .mode = mode,
                             .kernelArgs = record.kernelArgs,
                             .kernelVersion = record.kernelVersion,
                             // A user namespace's root may attach no loop device nor mount, and
                             // fixed times need the file system made from the tree.
                             .loopless = recipe.output.loopless || seed.has_value() ||
                                         !host.caps.loopDevices,
                             .growRoot = recipe.output.growRoot.value_or(record.growRoot),
                             .seed = seed,
                             .arch = recipe::architectureOf(recipe),
                             .sandbox = host.sandbox,
                             .journal = journal};

  // Before anything is made: a tree that does not fit fails the build at once.
  OAK_ASSIGN(const TreeUsage usage, measureTree(rootfs));
  OAK_TRY(checkTreeFits(usage, recipe.output.size.empty() ? recipe::kDefaultImageSize : recipe.output.size, sizeBytes,
                        sizeBytes - overheadBytes(mode)));

  auto made = createBootableImage(request, logger);
  if (made) result.tree = *made;
  if (auto st = made; !st) {
    // An attach cut short by an interrupt may have attached a device whose name never
    // came back; and a partial raw file could pass for an image: neither stays.
    if (auto detached = detachAllFrom(result.rawPath, "left by this build", logger); !detached)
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
  const Compress compress = recipe.output.compress ? Compress::Yes : Compress::No;
  OAK_ASSIGN(result.images, convertImages(result.rawPath, recipe.output.formats, compress, logger));
  if (request.seed) OAK_TRY(fixConvertedIds(result.images, *request.seed));
  return result;
}

}  // namespace oak::disk
