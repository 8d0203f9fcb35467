#pragma once
// The stage cache on the command line: the build's cache options and `oakrune cache`.

#include "base/error.h"
#include "cache/build_cache.h"
#include "cli/commands.h"

namespace oak::cli {

// The build's --no-cache, --refresh-from N (1..stageCount) and --cache-dir.
base::Result<cache::Settings> cacheSettingsOf(const BuildOptions& options, size_t stageCount);

struct PruneLimits {
  std::optional<std::int64_t> maxBytes;
  std::optional<std::int64_t> olderThanDays;
};
// `cache list`: entries, newest use first, with recipe, stage, size and age.
base::Status runCacheList(const std::string& cacheDir);
// `cache prune`: damaged entries always; then those unused for the days given; then
// the least recently used until the total fits the size given.
base::Status runCachePrune(const std::string& cacheDir, const PruneLimits& limits);

}  // namespace oak::cli
