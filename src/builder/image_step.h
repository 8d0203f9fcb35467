#pragma once
// The disk image step of one build: the work directory's image when its receipt says it
// was made from this very plan and tree, else the one the stage cache keeps for them,
// else a new one; then its receipt, its digests, and its copy kept with the tree's
// cache entry for other work directories.

#include <future>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/work_layout.h"
#include "builder/cache_steps.h"
#include "builder/image_receipt.h"
#include "builder/work_dir.h"
#include "disk/image.h"
#include "recipe/checked_recipe.h"

namespace oak::builder {

struct ImageStepContext {
  const recipe::CheckedRecipe& recipe;
  const disk::ImagePlan& plan;
  const base::WorkLayout& layout;
  const base::Logger& logger;
  CacheSteps& cache;
  WorkDirectory& work;  // journals the image while a loop device may hold it
  const base::RunHost& host;  // the run's: the sandbox's environment
  disk::Placeholder placeholder = disk::Placeholder::Refuse;
};

class ImageStep {
 public:
  explicit ImageStep(ImageStepContext ctx) : ctx_(ctx) {}

  // The work directory's image when it is up to date, a copy of the kept one, or a new
  // one and its receipt. `rawReady` is called with the raw image unless its digest is known.
  base::Result<disk::FinalImage> run(const disk::RawReady& rawReady);
  // Once the SBOM hashed the files: their digests go into the receipt, and a recorded
  // image not copied from the stage cache is kept there.
  void digested(const std::string& rawPath, const std::map<std::string, std::string>& sha256,
                const std::map<std::string, std::string>& stampsAtStart);

  // The image was already made from this plan and tree (here or in the stage cache).
  bool reused() const { return reused_; }
  // The digests the receipt kept, by path: the SBOM need not hash these files again.
  const std::map<std::string, std::string>& knownDigests() const { return knownDigests_; }

  // Removes the image in every format, its SBOM and provenance (all but the raw image with Leave::Raw).
  enum class Leave { None, Raw };
  base::Status removeOutputs(Leave leave) const;

 private:
  base::Result<disk::FinalImage> create(const disk::RawReady& rawReady);
  void keep();

  ImageStepContext ctx_;
  bool reused_ = false;
  bool recorded_ = false;                          // the image record describes the image
  bool copied_ = false;                            // copied from the image the stage cache kept
  std::string inputs_;                             // what the image is made from, when the cache says
  std::string keptDir_;                            // where the stage cache keeps the image of this tree
  std::map<std::string, std::string> knownDigests_;
  // A new image's copy for the stage cache, made while its files are hashed; declared
  // last, so that it is waited for before anything it reads goes.
  std::future<base::Result<std::optional<KeptCopies>>> keeping_;
};

}  // namespace oak::builder
