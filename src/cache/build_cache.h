#pragma once
// The stage cache as one build sees it: before the stage loop, restore the longest
// cached prefix of the recipe's stages; after each stage, keep the tree.
//
// The work directory's own tree is a copy too: a small state file beside it names the
// cached state the tree is exactly in, so a rebuild in the same work directory
// starts from it without unpacking anything. The state file exists only while that is
// true: it is removed before anything changes the tree.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "cache/key_lock.h"
#include "cache/remote.h"
#include "cache/store.h"
#include "recipe/recipe.h"
#include "stage/stage_context.h"

namespace oak::cache {

enum class CacheUse { On, Off };

struct Settings {
  CacheUse use = CacheUse::On;
  std::string dir;         // empty: defaultCacheDir()
  size_t refreshFrom = 0;  // 1-based stage from which everything runs again; 0: none
  std::vector<std::string> cacheFrom{};  // registry repositories read on a local miss (checked references)
  std::vector<std::string> cacheTo{};    // registry repositories every stored entry is pushed to
  std::string authFile{};                // the registry client's auth file (chooseAuthFile); empty: its default
  // The run's SOURCE_DATE_EPOCH as given: a tree made under it (an initramfs, the
  // accounts' dates) differs from one made without it or under another epoch.
  std::string sourceDateEpoch{};
  base::SandboxEnvironment sandbox{};  // the run's: later entries unpack in the sandbox
};

// Stages whose row keeps them in the cached prefix: their whole result is the tree.
bool isCacheable(const stage::StageRow* row);

// What the work tree is exactly: the state after the stages of `key`, and, when
// `finished`, with the build's finishing steps applied (they repeat exactly when run
// again). `id` is the entry of `key` whose snapshot describes this very tree, if any;
// `entry` the one whose content it is (stored from it or restored from it), if known.
struct TreeState {
  std::string key;
  std::string id;
  bool finished = false;
  std::string entry;
  std::string finish;  // what the finishing steps took from outside the stages (finishInputs)
};

// The part of a recipe besides its stages that changes what the finishing steps leave
// in the tree: output.grow_root may have them install systemd-repart.
std::string finishInputs(const recipe::Recipe& recipe);

// The keys of the recipe's cacheable first stages on this base digest: what a build
// looks up and stores, and what `oakrune plan` lists.
base::Result<std::vector<std::string>> stageKeys(const recipe::Recipe& recipe, stage::RowLookup rows,
                                                 const std::string& baseDigest, const std::string& sourceDateEpoch);

std::optional<TreeState> readTreeState(const std::string& path);
// Removes the state file; a missing one is fine.
void forgetTreeState(const std::string& path);

class BuildCache {
 public:
  // Nothing is looked up or stored when the cache is off, the base image has no
  // digest, or no cache directory can be named (the last two with a warning).
  // `treeState` is the work tree's state file: read here, then removed.
  // `rows` says which leading stages can be kept.
  // Entries are packed and unpacked through `seam`, the run's.
  static std::optional<BuildCache> open(const base::PrivilegedSeam& seam, const Settings& settings,
                                        const recipe::Recipe& recipe,
                                        stage::RowLookup rows, const std::string& baseDigest, const std::string& treeState,
                                        const base::Logger& logger);

  // Restores the longest cached prefix into `rootfs` and gives the index of the
  // first stage to run; 0 means nothing was restored (unpack the base image).
  // A work tree already in that state is kept as it is. Damaged entries are
  // skipped with a warning.
  size_t restoreLongestPrefix(const std::string& rootfs);
  // Keeps `rootfs` as the entry of stages 0..index; a failure only warns.
  void storeAfter(size_t index, const std::string& rootfs);
  // Waits for the removal of the tree the restore replaced, which runs beside the
  // stages and the image step; gives the seconds waited here (0 when none ran).
  double settle();

  // The work tree's state, as far as it is known, and its state file. Call
  // forgetTree() before anything changes the tree.
  std::optional<TreeState> treeState() const { return tree_; }
  void forgetTree();
  // Records `state` again after a step that left the tree alone.
  void markTree(const TreeState& state);
  // After the finishing steps ran on a tree in `state`: recorded when that state
  // holds every stage of the recipe, the only case in which a rebuild runs nothing
  // but the same finishing steps on it.
  void markFinished(const TreeState& state);
  // For a stage restoreLongestPrefix() gave: "registry" when its entry was pulled by
  // this build, else "local".
  std::string sourceOf(size_t stageIndex) const;
  // The key of the tree after stage `stageIndex`; empty past the cacheable prefix.
  std::string keyOf(size_t stageIndex) const { return stageIndex < keys_.size() ? keys_[stageIndex] : ""; }
  // Where the image made from the tree of `state` is kept, beside its entry.
  std::string keptImageDir(const TreeState& state) const { return cache::keptImageDir(store_.entryPath(state.key)); }

 private:
  BuildCache(Store store, const recipe::Recipe& recipe, std::vector<std::string> keys, size_t refreshFrom,
             std::string treeStatePath, std::optional<TreeState> previous, const base::Logger& logger);
  // Whether the previous build left the tree exactly as the first `count` stages make it.
  bool treeHolds(size_t count) const;
  Store store_;
  base::SandboxEnvironment sandbox_;
  const recipe::Recipe* recipe_;
  std::vector<std::string> keys_;  // keys_[i]: the tree after stage i (cacheable prefix only)
  size_t refreshFrom_;
  const base::Logger* logger_;
  // The entry the tree is exactly in, when this build stored it: the next store
  // keeps only what changed since.
  std::optional<Parent> last_;
  // Takes the claim on the stage that makes keys_[index], waiting for a build that runs it.
  void claim(size_t index);
  std::optional<KeyLock> lockFor(size_t index) const;
  std::string treeStatePath_;
  std::optional<KeyLock> claim_;  // the stage this build runs next, while another build could too
  std::optional<TreeState> previous_;       // what the state file said when the build began
  std::optional<TreeState> tree_;           // what the tree is now, when known
  std::shared_ptr<RemoteCache> remote_;     // the registry repositories, when any are named
  size_t restored_ = 0;                     // stages the restore gave
  std::unique_ptr<base::Background> removal_;  // of the replaced tree, while it runs
};

}  // namespace oak::cache
