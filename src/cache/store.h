#pragma once
// The entry store: one directory per key holding a tar archive (owners as numbers,
// modes, xattrs, ACLs, hard links; never a device node), tar's snapshot of the tree and a
// small JSON record with the archive's size and checksum. An entry is the whole
// tree, or only what changed since its parent entry (the stage before, stored by
// the same build or on top of the tree it restored): restoring it unpacks
// the chain from the first whole tree on. An entry appears by renaming a finished
// temporary directory, so concurrent builds never see half an entry; a damaged one
// (or one whose chain is broken) is reported as such and never restored.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/owners.h"
#include "base/logger.h"
#include "base/run_host.h"
#include "base/runner.h"

namespace oak::cache {

// Where entries live: $XDG_CACHE_HOME/oakrune, else $HOME/.cache/oakrune.
base::Result<std::string> defaultCacheDir();

struct EntryInfo {
  std::string recipe;     // name of the recipe that stored it
  size_t stage = 0;       // 1-based number of the last stage it holds
  size_t stages = 0;      // stages of that recipe
  std::string stageType;  // type of the last stage
};

// An entry a new one may be stored as a change of: the tree must be exactly as
// that entry left it (the same build stored it).
struct Parent {
  std::string key;
  std::string id;  // the entry's own random id: a later entry under the same key is another
  // tar's snapshot of the tree as it is now; empty: the one stored with the entry,
  // which describes the tree only when this build stored it from this very tree.
  std::string snapshot;
};

struct Entry {
  std::string key;
  std::string id;
  Parent parent;  // empty key: the archive holds the whole tree
  std::string path;  // the entry's directory
  EntryInfo info;
  std::int64_t size = 0;      // bytes of the archive
  std::int64_t imageBytes = 0;  // disk space of the image kept with it, if any
  std::string checksum;       // XXH3-128 of the archive, checked before it is unpacked
  std::int64_t created = 0;   // seconds since the epoch
  std::int64_t lastUsed = 0;  // seconds since the epoch: stored or last restored
  std::string problem;        // non-empty: damaged, with why
};

// What put() does when the key already has an entry.
enum class Existing { Keep, Replace };

class Store {
 public:
  // Privileged steps (tar as root, the removals) go through `seam`, the run's.
  Store(base::PrivilegedSeam seam, std::string dir);

  const std::string& dir() const { return dir_; }
  const base::PrivilegedSeam& seam() const { return seam_; }

  // Every entry (damaged ones with their problem), newest use first.
  std::vector<Entry> list() const;
  bool has(const std::string& key) const;
  // Where the entry of `key` is, or would be.
  std::string entryPath(const std::string& key) const;
  // The entry of `key`; an error when there is none or it is damaged.
  base::Result<Entry> find(const std::string& key) const;
  // Keeps `tree` as the entry of `key`, as a change of `parent` when given. An entry
  // another build stored first stays (then nothing is returned), unless `existing`
  // says to replace it.
  base::Result<std::optional<Parent>> put(const std::string& key, const std::string& tree, const EntryInfo& info,
                                          const std::optional<Parent>& parent,
                                          Existing existing = Existing::Keep) const;
  // Replaces `tree` by the entry's tree. On failure nothing of the entry is left in `tree`.
  // The old tree is moved aside and removed while the entry is unpacked; given
  // `removal`, that removal may outlive the restore (the build goes on beside it) and
  // is handed over there, else it is waited for.
  base::Status restore(const Entry& entry, const std::string& tree, const base::SandboxEnvironment& sandbox,
                       std::unique_ptr<base::Background>* removal = nullptr) const;
  // Writes tar's snapshot of `tree` to `path` without reading any file's contents,
  // so a later entry can hold only what changes after now.
  base::Status snapshot(const std::string& tree, const std::string& path) const;
  base::Status remove(const std::string& key) const;
  // Keeps an entry made elsewhere (pulled from a registry) under its own key, id and
  // parent: `archive` and `snapshot` are moved in, so they must lie on the store's
  // file system. An entry already there stays (false).
  base::Result<bool> adopt(const Entry& entry, const std::string& archive, const std::string& snapshot) const;
  // Removes temporaries that builds left behind more than `ageSeconds` ago.
  size_t removeStaleTemporaries(std::int64_t ageSeconds) const;
  // Removes the entries of earlier layouts, which no build reads any more.
  void removeOldLayouts() const;
  // Makes the entries' directory, if there, the caller's alone (mode 0700).
  base::Status makePrivate() const;

 private:
  base::PrivilegedSeam seam_;
  std::string entriesDir() const;
  Entry read(const std::string& key, const std::string& path) const;
  // The entries to unpack for `entry`, the whole tree first.
  base::Result<std::vector<Entry>> chain(const Entry& entry) const;
  std::string dir_;
};

// The image a build made from the entry's tree, kept beside it (it goes with the entry).
std::string keptImageDir(const Entry& entry);
std::string keptImageDir(const std::string& entryPath);

// The files of an entry, as a registry carries them.
std::string archiveOf(const Entry& entry);
std::string snapshotOf(const Entry& entry);

// Every file of the store is opened this way: a regular file only, never through a
// link, and never blocking on a FIFO or device put in its place. Anything else is
// damage, like a bad checksum. `st` is the open file's.
base::Result<base::Fd> openRegular(const std::string& path, struct stat& st);

// The directory (and its entries' directory), if there, is the caller's alone: no
// link, owned by the effective user, writable by neither group nor others.
base::Status checkCacheDir(const std::string& dir);

// The first device node (character or block) that `archive` holds, as the host's tar
// lists it, or empty when it holds none; the listing is a temporary file in `scratchDir`
// while it is read. An entry that holds one is damage: none is stored, restored or pulled.
base::Result<std::string> deviceNodeIn(const base::PrivilegedSeam& seam, const std::string& archive, const std::string& scratchDir);

// Whether `text` can be a key (64 lower-case hex digits): entry names from disk are checked.
bool isKey(const std::string& text);

}  // namespace oak::cache
