#pragma once
// CacheSteps: the stage cache's part in one build, one step per point of the build
// that touches it. The work tree's record must never claim a state the tree has left,
// so every step that may change the tree forgets the record first, and a step that
// left the tree alone records it again. Each step does nothing when the cache is off.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/work_layout.h"
#include "cache/build_cache.h"
#include "disk/image.h"
#include "recipe/recipe.h"

namespace oak::builder {

class CacheSteps {
 public:
  // With the base image's digest: opens the cache and restores the longest cached
  // prefix into the work tree. Gives the first stage to run; 0 means unpack the image.
  size_t openAndRestore(const base::PrivilegedSeam& seam, const cache::Settings& settings, const recipe::Recipe& recipe, const std::string& digest,
                        const base::WorkLayout& work, const base::Logger& logger);

  // Around one stage: the record goes before it runs, the tree is kept after it.
  void beforeStage();
  void afterStage(size_t index);
  // For a stage openAndRestore() gave: where its entry came from, "local" or "registry".
  std::string sourceOf(size_t index) const;
  // The cache key of the tree after stage `index`; empty when the cache is off or past its prefix.
  std::string keyOf(size_t index) const { return cache_ ? cache_->keyOf(index) : ""; }

  // The finishing steps repeat exactly on a tree in the same state: that is recorded.
  base::Status finish(const std::function<base::Status()>& steps);
  // The image step may write boot files into the tree (the loop-less path): the
  // record comes back only when it did not.
  base::Result<disk::FinalImage> makeImage(const std::function<base::Result<disk::FinalImage>()>& make);
  // Once the image is made: the removal of the work tree the restore replaced has ended.
  void settle(const base::Logger& logger);
  // The cached state the work tree is exactly in, when known.
  std::optional<cache::TreeState> treeState() const { return cache_ ? cache_->treeState() : std::nullopt; }
  // Where an image made from the tree in `state` is kept; empty when the cache is off.
  std::string keptImageDir(const cache::TreeState& state) const { return cache_ ? cache_->keptImageDir(state) : ""; }

 private:
  std::optional<cache::BuildCache> cache_;
  std::string rootfs_;
};

}  // namespace oak::builder
