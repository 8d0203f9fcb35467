/*
 * Ties the stage cache to the steps of one build. openAndRestore() comes first, since it sets the
 * cache and the tree path the other calls use. finish() and makeImage() read the tree's state,
 * forget the record, run the caller's steps and record the state again if the outcome allows it.
 */
#include "builder/cache_steps.h"

#include "builder/stage_table.h"

namespace oak::builder {

size_t CacheSteps::openAndRestore(const base::PrivilegedSeam& seam, const cache::Settings& settings, const recipe::Recipe& recipe,
                                  const std::string& digest, const base::WorkLayout& work,
                                  const base::Logger& logger) {
  rootfs_ = work.rootfs();
  cache_ = cache::BuildCache::open(seam, settings, recipe, &findStageType, digest, work.treeState(), logger);
  // Without a cache beforeStage() can't forget anything, so a record left by a previous build goes
  // now, before this build changes the tree.
  if (!cache_) cache::forgetTreeState(work.treeState());
  return cache_ ? cache_->restoreLongestPrefix(rootfs_) : 0;
}

void CacheSteps::beforeStage() {
  if (cache_) cache_->forgetTree();
}

void CacheSteps::afterStage(size_t index) {
  if (cache_) cache_->storeAfter(index, rootfs_);
}

void CacheSteps::settle(const base::Logger& logger) {
  if (!cache_) return;
  if (const double waited = cache_->settle(); waited > 0)
    logger.info("Stage cache: the replaced work tree removed, waited {:.2f} s for it", waited);
}

std::string CacheSteps::sourceOf(size_t index) const { return cache_ ? cache_->sourceOf(index) : "local"; }

base::Status CacheSteps::finish(const std::function<base::Status()>& steps) {
  // Read before beforeStage() forgets it. If the steps fail, the early return leaves the tree
  // without a record.
  const auto state = cache_ ? cache_->treeState() : std::nullopt;
  beforeStage();
  OAK_TRY(steps());
  if (state) cache_->markFinished(*state);
  return {};
}

base::Result<disk::FinalImage> CacheSteps::makeImage(const std::function<base::Result<disk::FinalImage>()>& make) {
  const auto state = cache_ ? cache_->treeState() : std::nullopt;
  beforeStage();
  auto made = make();
  if (made && made->tree == disk::TreeUse::Read && state) cache_->markTree(*state);
  return made;
}

}  // namespace oak::builder
