#pragma once
// The stage cache shared through registry repositories (--cache-from, --cache-to).
// Each entry is an OCI image tagged with its key (see oci_layout.h); skopeo moves
// it, so registries.conf, the user's auth file and TLS settings apply as for image
// pulls and this tool never sees a credential. On a miss in the local store the
// longest prefix a repository holds is pulled into the store (the chain's entries
// in parallel) and restored from there like any local entry; every entry a build
// stores is pushed. A registry never fails a build: one that cannot be reached is
// one warning, and a damaged entry is one warning and the stage runs.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/owners.h"
#include "base/runner.h"
#include "cache/oci_layout.h"
#include "cache/store.h"

namespace oak::cache {

// A registry repository: HOST[:PORT]/PATH, no tag (the keys are the tags), no digest
// and no credentials.
struct Reference {
  std::string host;
  std::string path;
  std::string text() const { return host + "/" + path; }
};

// Accepts an optional "docker://" in front. The error never repeats text after an
// "@", which may be a password.
base::Result<Reference> parseReference(std::string_view text);

// OAKRUNE_CACHE_FROM / OAKRUNE_CACHE_TO: references separated by commas or white space.
std::vector<std::string> splitReferences(std::string_view text);

// Where the registry client looks for credentials, from the caller's environment.
struct AuthPlaces {
  std::string authFileVariable;  // REGISTRY_AUTH_FILE: the user's own choice, left to the client
  std::string runtimeDir;        // XDG_RUNTIME_DIR
  std::string home;              // HOME
  unsigned uid = 0;
};
// The client's own default: $XDG_RUNTIME_DIR/containers/auth.json, else
// /run/containers/UID/auth.json.
std::string defaultAuthFile(const AuthPlaces& places);
// The auth file to hand the client, or empty to leave it its default. Only a default
// that exists and cannot be read (root's podman leaves /run/containers 0700) is
// replaced: by $XDG_RUNTIME_DIR/containers/auth.json, else ~/.config/containers/auth.json,
// the first that can be read or is absent (an absent one means no credentials).
std::string chooseAuthFile(const AuthPlaces& places);


// The registry client's vectors. Look-ups are bounded by kLookupSeconds; a copy by
// a time that grows with its size.
inline constexpr int kLookupSeconds = 5;
int copySeconds(std::int64_t bytes);
// `authFile`, when not empty, goes to the client as --authfile.
base::Command listTagsCommand(const Reference& ref, const std::string& authFile = "");
base::Command inspectCommand(const Reference& ref, const std::string& tag, const std::string& authFile = "");
base::Command pullCommand(const Reference& ref, const std::string& tag, const std::string& layoutDir,
                          std::int64_t bytes, const std::string& authFile = "");
base::Command pushCommand(const std::string& layoutDir, const Reference& ref, const std::string& tag,
                          std::int64_t bytes, const std::string& authFile = "");
// What a client's failure on its auth file needs said: the cause and the fix; empty for another failure.
std::string authFileHint(const std::string& output);

// The client's last words on a failure, one line, with anything that looks like
// user:password@ in a URL blanked.
std::string clientMessage(const std::string& output);

// Why a client call failed.
enum class Failure { Missing, Unreachable, Damaged };
// For a look-up (tags, a manifest): Missing or Unreachable; for a pull: Unreachable or Damaged.
Failure classifyLookup(const std::string& output);
Failure classifyPull(const std::string& output);

// A repository's entries, by key.
base::Result<std::map<std::string, oci::Artifact>> listRemote(const Reference& ref, const std::string& authFile = "");

// Removes the layout directories of registry copies (".remote-*" in the cache
// directory) that builds killed outright left behind, when no build is using the
// directory's layouts right now (then they wait for the next time); how many went.
size_t removeLeftLayouts(const std::string& cacheDir);

class RemoteCache {
 public:
  // Null when neither list names a repository; the references were checked before.
  // `authFile` as chooseAuthFile gives it.
  static std::unique_ptr<RemoteCache> open(const std::vector<std::string>& from, const std::vector<std::string>& to,
                                           const std::string& authFile, const base::Logger& logger);

  // keys[i] is the tree after stage i; the store holds a prefix of `have` stages.
  // Pulls the longest prefix of at most `want` stages longer than that, if a
  // repository has one, into the store.
  void fetch(const Store& store, const std::vector<std::string>& keys, size_t have, size_t want);
  // Pushes the entry of `key` and the chain below it to every --cache-to repository
  // that does not hold them yet. A `refreshed` entry (the stage ran again on purpose)
  // replaces the one a repository holds under its key.
  void push(const Store& store, const std::string& key, bool refreshed = false);
  // Whether this build pulled the entry of `key`.
  bool pulled(const std::string& key) const { return pulled_.count(key) > 0; }

 private:
  struct Repo {
    Reference ref;
    bool down = false;
    bool tagsKnown = false;
    std::set<std::string> tags{};
    std::map<std::string, std::string> ids{};  // key -> id of the entry it holds, once known
    std::set<std::string> damaged{};           // entries this build found damaged there
    std::set<std::string> pushed{};            // entries this build pushed there
  };
  RemoteCache(std::vector<std::string> from, std::vector<std::string> to, std::string authFile,
              const base::Logger& logger);
  // Marks `repo` down with the one warning a registry that cannot be reached gets.
  void unreachable(Repo& repo, const std::string& output);
  bool loadTags(Repo& repo);
  // One repository's part of fetch: pick the longest prefix it holds, find the part
  // of its chain the store lacks, pull that and adopt it.
  bool fetchFrom(Repo& repo, const Store& store, const std::vector<std::string>& keys, size_t have, size_t want);
  struct PullJob;
  std::vector<PullJob> pull(const Repo& repo, const Store& store, const std::vector<oci::Link>& links, size_t first,
                            const oci::Artifact& top) const;
  size_t adopt(Repo& repo, const Store& store, std::vector<PullJob>& jobs, std::int64_t& bytes);
  // The one warning an entry found damaged gets; the store builds its stage instead.
  void damaged(Repo& repo, const std::string& key, const std::string& why);
  void pushTo(Repo& repo, const Store& store, const std::vector<Entry>& chain);
  // Holds the cache directory's lock of the layouts shared from the first layout
  // directory to the end of the build, so that no prune removes one in use; the
  // first to hold it removes what killed builds left. False (with a warning) when
  // it cannot be had.
  bool holdLayouts(const std::string& cacheDir);

  // One state per repository, whether it is read, written or both.
  std::map<std::string, Repo> repos_;
  std::vector<std::string> from_;
  std::vector<std::string> to_;
  std::string authFile_;
  const base::Logger* logger_;
  std::set<std::string> pulled_;
  std::set<std::string> refreshed_;  // entries this build stored again on purpose
  base::Fd layoutsLock_;
};

// The registry client's own output without its log lines (which go to standard error).
std::string withoutLogLines(const std::string& output);

}  // namespace oak::cache
