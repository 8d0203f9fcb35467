#include "cache/build_cache.h"

#include <array>
#include <chrono>
#include <string_view>

#include "cache/key.h"
#include "target/stages.h"

namespace oak::cache {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

bool isCacheable(const std::string& stageType) {
  static constexpr std::array<std::string_view, 8> kTreeOnly = {
      "org.millrace.debian.sources",  "org.millrace.debian.apt",    "org.millrace.debian.users",
      "org.millrace.debian.locale",   "org.millrace.debian.timezone", "org.millrace.debian.kernel",
      "org.millrace.debian.bootupd",  "org.millrace.debian.bootc"};
  for (auto t : kTreeOnly)
    if (t == stageType) return true;
  return false;
}

std::optional<BuildCache> BuildCache::open(const Settings& settings, const recipe::Recipe& recipe,
                                           const std::string& baseDigest, const base::Logger& logger) {
  if (settings.use == CacheUse::Off) {
    logger.info("Stage cache: off");
    return std::nullopt;
  }
  if (baseDigest.empty()) {
    logger.warn("Stage cache: not used, the base image has no digest");
    return std::nullopt;
  }
  std::string dir = settings.dir;
  if (dir.empty()) {
    auto found = defaultCacheDir();
    if (!found) {
      logger.warn("Stage cache: not used: {}", found.error().message());
      return std::nullopt;
    }
    dir = *found;
  }
  size_t cacheable = 0;
  while (cacheable < recipe.stages.size() && isCacheable(recipe.stages[cacheable].type)) ++cacheable;
  std::vector<recipe::Stage> prefix(recipe.stages.begin(), recipe.stages.begin() + static_cast<long>(cacheable));
  KeyInputs inputs{.baseDigest = baseDigest,
                   .toolVersion = std::string(cache::toolVersion()),
                   .defaultMirror = std::string(target::defaultMirror())};
  auto keys = prefixKeys(inputs, prefix);
  if (!keys) {
    logger.warn("Stage cache: not used: {}", keys.error().message());
    return std::nullopt;
  }
  logger.info("Stage cache: {}", dir);
  return BuildCache(Store(dir), recipe, std::move(*keys), settings.refreshFrom, logger);
}

BuildCache::BuildCache(Store store, const recipe::Recipe& recipe, std::vector<std::string> keys, size_t refreshFrom,
                       const base::Logger& logger)
    : store_(std::move(store)), recipe_(&recipe), keys_(std::move(keys)), refreshFrom_(refreshFrom), logger_(&logger) {}

size_t BuildCache::restoreLongestPrefix(const std::string& rootfs) const {
  size_t longest = keys_.size();
  // --refresh-from N reruns stage N and after: at most stages 1..N-1 come from the cache.
  if (refreshFrom_ > 0) longest = std::min(longest, refreshFrom_ - 1);
  const auto start = std::chrono::steady_clock::now();
  for (size_t count = longest; count > 0; --count) {
    const std::string& key = keys_[count - 1];
    if (!store_.has(key)) continue;
    auto entry = store_.find(key);
    auto restored = entry ? store_.restore(*entry, rootfs) : base::Status(std::unexpected(entry.error()));
    if (!restored) {
      // Entries appear whole (by rename), so this one is broken for good: drop it,
      // and this build stores a sound one in its place.
      logger_->warn("Stage cache: ignoring damaged entry {}: {}", key, restored.error().message());
      (void)store_.remove(key);
      continue;
    }
    for (size_t i = 0; i < count; ++i)
      logger_->info("Stage {}/{} ({}) restored from cache", i + 1, recipe_->stages.size(), recipe_->stages[i].type);
    logger_->info("Stage cache: restored {} stages in {:.2f} s", count, secondsSince(start));
    return count;
  }
  logger_->info("Stage cache: no cached stages");
  return 0;
}

void BuildCache::storeAfter(size_t index, const std::string& rootfs) const {
  if (index >= keys_.size()) return;
  EntryInfo info{.recipe = recipe_->name,
                 .stage = index + 1,
                 .stages = recipe_->stages.size(),
                 .stageType = recipe_->stages[index].type};
  const auto start = std::chrono::steady_clock::now();
  auto stored = store_.put(keys_[index], rootfs, info, last_);
  if (!stored) {
    logger_->warn("Stage cache: stage {} not stored: {}", index + 1, stored.error().message());
    last_.reset();
    return;
  }
  logger_->info("Stage cache: stored stage {} in {:.2f} s{}", index + 1, secondsSince(start),
                *stored ? "" : " (another build stored it first)");
  last_ = *stored;
}

}  // namespace oak::cache
