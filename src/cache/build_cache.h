#pragma once
// The stage cache as one build sees it: before the stage loop, restore the longest
// cached prefix of the recipe's stages; after each stage, keep the tree.

#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "cache/store.h"
#include "recipe/recipe.h"

namespace oak::cache {

enum class CacheUse { On, Off };

struct Settings {
  CacheUse use = CacheUse::On;
  std::string dir;         // empty: defaultCacheDir()
  size_t refreshFrom = 0;  // 1-based stage from which everything runs again; 0: none
};

// Stages whose whole result is the tree. The OSTree and qemu stages also write into
// the work directory, which an entry does not hold, so a prefix ends before them.
bool isCacheable(const std::string& stageType);

class BuildCache {
 public:
  // Nothing is looked up or stored when the cache is off, the base image has no
  // digest, or no cache directory can be named (the last two with a warning).
  static std::optional<BuildCache> open(const Settings& settings, const recipe::Recipe& recipe,
                                        const std::string& baseDigest, const base::Logger& logger);

  // Restores the longest cached prefix into `rootfs` and gives the index of the
  // first stage to run; 0 means nothing was restored (unpack the base image).
  // Damaged entries are skipped with a warning.
  size_t restoreLongestPrefix(const std::string& rootfs) const;
  // Keeps `rootfs` as the entry of stages 0..index; a failure only warns.
  void storeAfter(size_t index, const std::string& rootfs) const;

 private:
  BuildCache(Store store, const recipe::Recipe& recipe, std::vector<std::string> keys, size_t refreshFrom,
             const base::Logger& logger);
  Store store_;
  const recipe::Recipe* recipe_;
  std::vector<std::string> keys_;  // keys_[i]: the tree after stage i (cacheable prefix only)
  size_t refreshFrom_;
  const base::Logger* logger_;
  // The entry the tree is exactly in, when this build stored it: the next store
  // keeps only what changed since.
  mutable std::optional<Parent> last_;
};

}  // namespace oak::cache
