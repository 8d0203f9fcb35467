#include "cache/build_cache.h"
#include "recipe/partitions.h"

#include <chrono>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/runner.h"
#include "cache/key.h"
#include "recipe/architecture.h"
#include "system/stages.h"

namespace oak::cache {

namespace {

// A tree for another architecture holds other programs from the same stages.
std::string architectureKey(const recipe::Recipe& recipe) {
  const auto arch = recipe::architectureOf(recipe);
  return arch == recipe::Architecture::Amd64 ? std::string() : std::string(recipe::factsOf(arch).name);
}
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

std::optional<TreeState> readTreeState(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return std::nullopt;
  try {
    auto doc = nlohmann::json::parse(*text);
    TreeState state{.key = doc.at("key").get<std::string>(),
                    .id = doc.at("id").get<std::string>(),
                    .finished = doc.at("finished").get<bool>(),
                    .entry = doc.value("entry", std::string()),
                    .finish = doc.value("finish", std::string())};
    if (!isKey(state.key)) return std::nullopt;
    return state;
  } catch (const nlohmann::json::exception&) {
    // A torn record says nothing about the tree.
    return std::nullopt;
  }
}

void forgetTreeState(const std::string& path) { ::unlink(path.c_str()); }

namespace {

std::string growInputs(const recipe::Recipe& recipe) {
  // A layout's growing partition has them install systemd-repart too.
  if (recipe::layoutGrows(recipe)) return "grow_partition";
  if (!recipe.output.growRoot) return "";
  return *recipe.output.growRoot ? "grow_root" : "no_grow_root";
}

}  // namespace

std::string finishInputs(const recipe::Recipe& recipe) {
  // A verified root has them install veritysetup.
  if (recipe::layoutVerity(recipe)) return growInputs(recipe) + "+verity";
  return growInputs(recipe);
}

bool isCacheable(const stage::StageRow* row) { return row && row->cache == stage::CacheRule::KeptInPrefix; }

base::Result<std::vector<std::string>> stageKeys(const recipe::Recipe& recipe, stage::RowLookup rows,
                                                 const std::string& baseDigest, const std::string& sourceDateEpoch) {
  size_t cacheable = 0;
  while (cacheable < recipe.stages.size() && isCacheable(rows(recipe.stages[cacheable].type))) ++cacheable;
  std::vector<recipe::Stage> prefix(recipe.stages.begin(), recipe.stages.begin() + static_cast<long>(cacheable));
  KeyInputs inputs{.baseDigest = baseDigest,
                   .toolVersion = std::string(cache::toolVersion()),
                   .defaultMirror = std::string(system::defaultMirror()),
                   .sourceDateEpoch = sourceDateEpoch,
                   .architecture = architectureKey(recipe)};
  return prefixKeys(inputs, prefix);
}

std::optional<BuildCache> BuildCache::open(const base::PrivilegedSeam& seam, const Settings& settings,
                                           const recipe::Recipe& recipe,
                                           stage::RowLookup rows, const std::string& baseDigest, const std::string& treeState,
                                           const base::Logger& logger) {
  // Whatever comes next changes the tree or replaces it: the state file goes first.
  auto previous = readTreeState(treeState);
  forgetTreeState(treeState);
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
    // Explicitly named directories are checked before the build starts, and fail it.
    if (auto safe = checkCacheDir(dir); !safe) {
      logger.warn("Stage cache: not used: {}", safe.error().message());
      return std::nullopt;
    }
  }
  auto keys = stageKeys(recipe, rows, baseDigest, settings.sourceDateEpoch);
  if (!keys) {
    logger.warn("Stage cache: not used: {}", keys.error().message());
    return std::nullopt;
  }
  logger.info("Stage cache: {}", dir);
  if (auto hidden = Store(seam, dir).makePrivate(); !hidden) {
    logger.warn("Stage cache: not used: {}", hidden.error().message());
    return std::nullopt;
  }
  BuildCache cache(Store(seam, dir), recipe, std::move(*keys), settings.refreshFrom, treeState, std::move(previous), logger);
  cache.sandbox_ = settings.sandbox;
  cache.remote_ = RemoteCache::open(settings.cacheFrom, settings.cacheTo, settings.authFile, logger);
  return cache;
}

std::string BuildCache::sourceOf(size_t stageIndex) const {
  // A stage without an entry of its own came with the next entry of the chain.
  for (size_t i = stageIndex; remote_ && i < restored_; ++i) {
    if (remote_->pulled(keys_[i])) return "registry";
    if (store_.has(keys_[i])) return "local";
  }
  return "local";
}

BuildCache::BuildCache(Store store, const recipe::Recipe& recipe, std::vector<std::string> keys, size_t refreshFrom,
                       std::string treeStatePath, std::optional<TreeState> previous, const base::Logger& logger)
    : store_(std::move(store)),
      recipe_(&recipe),
      keys_(std::move(keys)),
      refreshFrom_(refreshFrom),
      logger_(&logger),
      treeStatePath_(std::move(treeStatePath)),
      previous_(std::move(previous)) {}

bool BuildCache::treeHolds(size_t count) const {
  if (!previous_ || count == 0 || previous_->key != keys_[count - 1]) return false;
  // A finished tree is only what a build of the whole recipe ends with: stages after
  // it would run on a tree their cold build never saw;
  // and one finished for other output settings may hold what this build would not add.
  return !previous_->finished || (count == recipe_->stages.size() && previous_->finish == finishInputs(*recipe_));
}

void BuildCache::forgetTree() {
  forgetTreeState(treeStatePath_);
  tree_.reset();
}

void BuildCache::markTree(const TreeState& state) {
  const nlohmann::json doc = {
      {"key", state.key}, {"id", state.id}, {"finished", state.finished}, {"entry", state.entry}, {"finish", state.finish}};
  // Without the state file the next build merely unpacks again.
  if (auto st = base::writeFile(treeStatePath_, doc.dump() + "\n", 0644); !st) {
    logger_->warn("Stage cache: could not record the work tree's state: {}", st.error().message());
    forgetTree();
    return;
  }
  tree_ = state;
}

void BuildCache::markFinished(const TreeState& state) {
  if (keys_.size() != recipe_->stages.size() || keys_.empty() || state.key != keys_.back()) return;
  markTree({.key = state.key, .id = state.id, .finished = true, .entry = state.entry, .finish = finishInputs(*recipe_)});
}

size_t BuildCache::restoreLongestPrefix(const std::string& rootfs) {
  size_t longest = keys_.size();
  // --refresh-from N reruns stage N and after: at most stages 1..N-1 come from the cache.
  if (refreshFrom_ > 0) longest = std::min(longest, refreshFrom_ - 1);
  const auto start = std::chrono::steady_clock::now();
  // A build of the same first stages running beside this one: wait while it runs the
  // first stage this one misses; when its entry appears, look again.
  auto cached = [&] {
    size_t count = longest;
    while (count > 0 && !store_.has(keys_[count - 1])) --count;
    return count;
  };
  for (size_t next = cached(); next < keys_.size();) {
    claim(next);
    if (next >= longest || !store_.has(keys_[next])) break;
    next = cached();
  }
  if (remote_) {
    size_t have = 0;
    for (size_t count = longest; count > 0 && have == 0; --count)
      if (treeHolds(count) || store_.has(keys_[count - 1])) have = count;
    remote_->fetch(store_, keys_, have, longest);
  }
  for (size_t count = longest; count > 0; --count) {
    const std::string& key = keys_[count - 1];
    if (treeHolds(count) && base::isDirectory(rootfs)) {
      // The tree was left exactly in this state: nothing to unpack. Its entry's
      // snapshot still describes it when that entry is the one this tree stored.
      auto entry = store_.find(key);
      last_.reset();
      if (entry && !previous_->id.empty() && entry->id == previous_->id)
        last_ = Parent{.key = key, .id = entry->id, .snapshot = ""};
      for (size_t i = 0; i < count; ++i)
        logger_->info("Stage {}/{} ({}) kept in the work directory", i + 1, recipe_->stages.size(),
                      recipe_->stages[i].type);
      logger_->info("Stage cache: the work directory already holds {} stages", count);
      markTree(*previous_);
      restored_ = count;
      if (remote_) remote_->push(store_, key);
      return count;
    }
    if (!store_.has(key)) continue;
    auto entry = store_.find(key);
    auto restored =
        entry ? store_.restore(*entry, rootfs, sandbox_, &removal_) : base::Status(std::unexpected(entry.error()));
    if (!restored && base::interrupted()) {
      // An interrupt is not damage: the entry stays for the next build.
      logger_->warn("Stage cache: restore of {} stopped: {}", key, restored.error().message());
      return 0;
    }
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
    last_.reset();
    if (count < keys_.size()) {
      // The stages to come are stored as changes of this entry, against a snapshot
      // of the tree just unpacked; without one each would hold the whole tree.
      const std::string snapshot = treeStatePath_ + ".snar";
      if (auto st = store_.snapshot(rootfs, snapshot); st)
        last_ = Parent{.key = key, .id = entry->id, .snapshot = snapshot};
      else
        logger_->warn("Stage cache: the next stage is stored whole: {}", st.error().message());
    }
    markTree({.key = key, .id = "", .finished = false, .entry = entry->id, .finish = ""});
    restored_ = count;
    if (remote_) remote_->push(store_, key);
    return count;
  }
  logger_->info("Stage cache: no cached stages");
  return 0;
}

double BuildCache::settle() {
  if (!removal_) return 0;
  const auto start = std::chrono::steady_clock::now();
  if (auto st = removal_->wait(); !st)
    logger_->warn("Stage cache: the replaced work tree was not removed in full: {}", st.error().message());
  removal_.reset();
  return secondsSince(start);
}

std::optional<KeyLock> BuildCache::lockFor(size_t index) const {
  if (index >= keys_.size()) return std::nullopt;
  auto lock = KeyLock::acquire(store_.dir(), keys_[index], *logger_,
                               fmt::format("stage {} ({})", index + 1, recipe_->stages[index].type));
  if (!lock) {
    logger_->warn("Stage cache: running stage {} unclaimed: {}", index + 1, lock.error().message());
    return std::nullopt;
  }
  return std::move(*lock);
}

void BuildCache::claim(size_t index) {
  if (claim_ && index < keys_.size() && claim_->key() == keys_[index]) return;
  // The next claim before the last goes, so no other build slips in between.
  auto lock = lockFor(index);
  claim_ = std::move(lock);
}

void BuildCache::storeAfter(size_t index, const std::string& rootfs) {
  // The next stage is claimed before this one's entry appears: a build that finds the
  // entry then waits for this one's next stage instead of running it beside it. The
  // claim moves on even when storing fails: nothing waits for an entry that never comes.
  struct Next {
    BuildCache& cache;
    std::optional<KeyLock> lock;
    ~Next() { cache.claim_ = std::move(lock); }
  } next{*this, lockFor(index + 1)};
  if (index >= keys_.size()) return;
  EntryInfo info{.recipe = recipe_->name,
                 .stage = index + 1,
                 .stages = recipe_->stages.size(),
                 .stageType = recipe_->stages[index].type};
  const auto start = std::chrono::steady_clock::now();
  // A refreshed stage replaces the entry it was run again for.
  const bool refreshed = refreshFrom_ > 0 && index + 1 >= refreshFrom_;
  auto stored = store_.put(keys_[index], rootfs, info, last_, refreshed ? Existing::Replace : Existing::Keep);
  if (!stored) {
    logger_->warn("Stage cache: stage {} not stored: {}", index + 1, stored.error().message());
    last_.reset();
    // Packing only reads the tree: it is still exactly in this state.
    markTree({.key = keys_[index], .id = "", .finished = false, .entry = "", .finish = ""});
    return;
  }
  logger_->info("Stage cache: stored stage {} in {:.2f} s{}", index + 1, secondsSince(start),
                *stored ? "" : " (another build stored it first)");
  last_ = *stored;
  const std::string id = last_ ? last_->id : "";
  markTree({.key = keys_[index], .id = id, .finished = false, .entry = id, .finish = ""});
  if (remote_) remote_->push(store_, keys_[index], refreshed);
}

}  // namespace oak::cache
