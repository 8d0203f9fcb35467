#include "builder/image_step.h"

#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "base/strings.h"
#include "builder/image_receipt.h"
#include "builder/progress.h"
#include "provenance/build_provenance.h"

namespace oak::builder {

base::Result<disk::FinalImage> ImageStep::run(const disk::RawReady& rawReady) {
  const auto& logger = ctx_.logger;
  const std::string image = ctx_.layout.image(ctx_.plan.name);
  // Only a finished tree whose content is one cache entry's names what the image holds.
  if (auto state = ctx_.cache.treeState(); state && state->finished && !state->entry.empty()) {
    inputs_ = imageInputs(ctx_.plan, *state);
    keptDir_ = ctx_.cache.keptImageDir(*state);
  }
  if (!inputs_.empty()) {
    auto recorded = receiptImages(image, inputs_);
    if (recorded) {
      logger.info("Image is up to date");
    } else if (!keptDir_.empty()) {
      // Another work directory made the image of this very tree: it may be kept with the tree's entry.
      forgetImageReceipt(image);
      NotCopied notCopied;
      const auto copyStart = Clock::now();
      if ((recorded = copyKeptImage(keptDir_, image, inputs_, notCopied))) {
        logger.info("Stage cache: the kept image was copied and checked in {:.2f} s", secondsSince(copyStart));
        logger.info("Image is up to date: copied from the stage cache");
        copied_ = true;
      } else if (notCopied.dropped) {
        logger.warn("Stage cache: the kept image is dropped and made again: {}", notCopied.why);
      } else {
        logger.debug("Stage cache: no image to copy: {}", notCopied.why);
      }
    }
    if (recorded) {
      reused_ = true;
      recorded_ = true;
      // The SBOM is written anew all the same, with the digests the receipt kept.
      knownDigests_ = std::move(recorded->sha256);
      if (rawReady && !knownDigests_.contains(image)) rawReady(image);
      return disk::FinalImage{.rawPath = image, .images = std::move(recorded->images), .placeholderReason = std::nullopt,
                              .tree = disk::TreeUse::Read};
    }
  }
  // Whatever happens next changes the image: the receipt goes first.
  forgetImageReceipt(image);
  auto made = create(rawReady);
  if (made && !made->placeholderReason && !inputs_.empty()) {
    if (auto st = writeImageReceipt(image, inputs_, made->images); !st) {
      logger.warn("Could not record the image's inputs: {}", st.error().message());
      forgetImageReceipt(image);
    } else {
      recorded_ = true;
      // Copied for the stage cache while the SBOM hashes the files: kept once their digests are in.
      if (!keptDir_.empty())
        keeping_ = std::async(std::launch::async, [keptDir = keptDir_, image, inputs = inputs_] {
          return copyForKeeping(keptDir, image, inputs);
        });
    }
  }
  return made;
}

void ImageStep::digested(const std::string& rawPath, const std::map<std::string, std::string>& sha256,
                         const std::map<std::string, std::string>& stampsAtStart) {
  if (!recorded_) return;
  if (auto st = recordDigests(rawPath, sha256, stampsAtStart); !st)
    ctx_.logger.warn("Could not record the image's digests: {}", st.error().message());
  else if (!keptDir_.empty() && !copied_)
    keep();
}

void ImageStep::keep() {
  const auto start = Clock::now();
  const std::string image = ctx_.layout.image(ctx_.plan.name);
  base::Result<bool> kept = false;
  if (keeping_.valid()) {
    auto copies = keeping_.get();
    if (!copies) kept = std::unexpected(copies.error());
    else if (*copies) kept = finishKeeping(std::move(**copies), keptDir_, image);
  } else {
    kept = keepImage(keptDir_, image, inputs_);
  }
  if (!kept)
    ctx_.logger.info("Stage cache: the image is not kept with the tree's entry: {}", kept.error().message());
  else if (*kept)
    ctx_.logger.info("Stage cache: the image is kept with the tree's entry, {:.2f} s after its digests",
                     secondsSince(start));
}

base::Result<disk::FinalImage> ImageStep::create(const disk::RawReady& rawReady) {
  // Journalled before the attach: a build killed between the attach and the loop
  // owner's own entry still leaves the image to look the device up by.
  const std::string image = ctx_.layout.image(ctx_.plan.name);
  OAK_TRY(ctx_.work.checkNotAttached(image));
  // Made as new files, never written over: the old ones may be open in a running machine.
  OAK_TRY(removeOutputs(Leave::None));
  ctx_.work.held("image", image);
  auto made = ctx_.cache.makeImage([&] {
    return disk::createFinalImage(ctx_.recipe, ctx_.plan, ctx_.layout.rootfs(), ctx_.layout, ctx_.logger, ctx_.host,
                                  ctx_.placeholder, rawReady, &ctx_.work);
  });
  // Kept in the journal while a loop device could not be released: the device is
  // looked up by the image's name, which must stay.
  const bool held = ctx_.work.holds("loop");
  if (!held) ctx_.work.released("image", image);
  if (!made) (void)removeOutputs(held ? Leave::Raw : Leave::None);
  return made;
}

base::Status ImageStep::removeOutputs(Leave leave) const {
  const std::string image = ctx_.layout.image(ctx_.plan.name);
  // The SBOM, the provenance and the other formats describe the image: none of them outlives it.
  std::vector<std::string> outputs = provenance::provenancePaths(ctx_.layout.output(), ctx_.plan.name);
  outputs.push_back(ctx_.layout.sbom(ctx_.plan.name));
  if (leave != Leave::Raw) outputs.push_back(image);
  for (const auto& format : ctx_.plan.formats()) outputs.push_back(disk::formatPath(image, format));
  for (const auto& path : outputs) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::failf("remove the old image {}: {}", path, base::errnoText(errno));
  }
  return {};
}

}  // namespace oak::builder
