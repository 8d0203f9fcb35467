#include "cache/remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/temp_dir.h"
#include "cache/key.h"

namespace oak::cache {

namespace {

// Chains are a handful of entries; more client processes than this only compete for the link.
constexpr size_t kParallelPulls = 4;
constexpr size_t kParallelLookups = 8;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return text.find(n) != std::string::npos; });
}


// One client call through the runner: the combined output, or the runner's failure
// text with what the client said, its own words last as clientMessage() reads them.
base::Result<std::string> client(const base::Command& command) { return base::runStep(command); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs fn(0..n-1) on at most `width` threads.
void parallelFor(size_t n, size_t width, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < std::min(n, width); ++t) pool.emplace_back(work);
  work();
}

base::Command skopeo(int seconds, std::vector<std::string> args) {
  std::vector<std::string> argv = {"--command-timeout", fmt::format("{}s", seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::cmd("skopeo", std::move(argv), base::Output::CaptureCombined);
}

constexpr const char* kLayoutPrefix = ".remote-";
// Builds hold it shared while they have layout directories in the cache directory:
// whoever holds it exclusively knows that every one there is left over.
constexpr const char* kLayoutsLock = ".remote.lock";

// A directory of our own beside the store's entries (the same file system, so a
// pulled blob is moved, not copied), removed on every way out.
base::Result<base::TempDir> layoutDir(const std::string& parent, const std::string& key) {
  OAK_TRY_WRAP(base::makeDirs(parent, 0700), "failed to create cache directory");
  return base::TempDir::create(kLayoutPrefix + key.substr(0, 16), parent);
}

base::Result<base::Fd> openLayoutsLock(const std::string& cacheDir) {
  const std::string path = base::joinPath(cacheDir, kLayoutsLock);
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  return fd;
}

// With the lock held exclusively: every layout directory there is one a killed build left.
size_t removeLayoutsIn(const std::string& cacheDir) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(cacheDir, ec)) {
    if (!item.path().filename().string().starts_with(kLayoutPrefix)) continue;
    std::error_code rmEc;
    std::filesystem::remove_all(item.path(), rmEc);  // a link there goes itself, never what it names
    if (!rmEc) ++removed;
  }
  return removed;
}

// Where the client writes in it: a directory it makes itself.
std::string layoutIn(const base::TempDir& dir) { return base::joinPath(dir.path(), "layout"); }

// The manifest of REF:KEY, as an artifact.
struct Lookup {
  std::optional<oci::Artifact> artifact;
  Failure failure = Failure::Missing;
  std::string why;
};

Lookup lookUp(const Reference& ref, const std::string& key, const std::string& authFile) {
  auto r = client(inspectCommand(ref, key, authFile));
  if (!r) return {.artifact = std::nullopt, .failure = classifyLookup(r.error().message()), .why = r.error().message()};
  auto artifact = oci::artifactOfManifest(withoutLogLines(*r));
  if (!artifact) return {.artifact = std::nullopt, .failure = Failure::Damaged, .why = artifact.error().message()};
  if (artifact->entry.key != key)
    return {.artifact = std::nullopt, .failure = Failure::Damaged, .why = "the manifest names another key"};
  return {.artifact = std::move(*artifact), .failure = Failure::Missing, .why = ""};
}

}  // namespace

std::string withoutLogLines(const std::string& output) {
  std::string out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (!line.starts_with("time=\"")) {
      out.append(line);
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

base::Result<Reference> parseReference(std::string_view given) {
  std::string text(given);
  if (text.starts_with("docker://")) text.erase(0, 9);
  // Never echoed: what follows an "@" may be a password.
  if (text.find('@') != std::string::npos)
    return base::fail(
        "invalid cache reference: it holds an \"@\"; name HOST/REPOSITORY only, without credentials or a digest "
        "(the registry client reads credentials from its auth file)");
  if (text.empty() || text.size() > 255) return base::fail("invalid cache reference: want HOST/REPOSITORY");
  const size_t slash = text.find('/');
  if (slash == std::string::npos)
    return base::failf("invalid cache reference \"{}\": want HOST/REPOSITORY, such as registry.example/team/cache",
                       text);
  Reference ref{.host = text.substr(0, slash), .path = text.substr(slash + 1)};
  // A DNS name (or localhost) or a bracketed IPv6 address, with an optional port.
  static const std::regex kHost(R"(^([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*)"
                                R"(|\[[0-9A-Fa-f:]+\])(:[0-9]{1,5})?$)");
  static const std::regex kComponent(R"(^[a-z0-9]+((\.|_|__|-+)[a-z0-9]+)*$)");
  const bool qualified = ref.host == "localhost" || ref.host.find_first_of(".:[") != std::string::npos;
  if (!std::regex_match(ref.host, kHost) || !qualified)
    return base::failf(
        "invalid cache reference \"{}\": it must begin with the registry's host, such as "
        "registry.example or 127.0.0.1:5000",
        text);
  if (ref.path.empty()) return base::failf("invalid cache reference \"{}\": no repository after the host", text);
  const size_t lastSlash = ref.path.rfind('/');
  if (ref.path.find(':', lastSlash == std::string::npos ? 0 : lastSlash) != std::string::npos)
    return base::failf(
        "invalid cache reference \"{}\": name the repository without a tag (the entries' keys are "
        "the tags)",
        text);
  size_t start = 0;
  while (start <= ref.path.size()) {
    size_t end = ref.path.find('/', start);
    if (end == std::string::npos) end = ref.path.size();
    if (!std::regex_match(ref.path.substr(start, end - start), kComponent))
      return base::failf(
          "invalid cache reference \"{}\": repository names are lower-case letters, digits and "
          "separators (. _ -) between them",
          text);
    start = end + 1;
  }
  return ref;
}

std::vector<std::string> splitReferences(std::string_view text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!item.empty()) out.push_back(std::exchange(item, {}));
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

int copySeconds(std::int64_t bytes) {
  // A minute, plus the time the entry takes at 4 MiB/s: generous for a registry that
  // answers, bounded for one that stalls.
  // Any size a registry may name fits: the seconds stop at the largest int.
  const std::int64_t extra = std::max<std::int64_t>(bytes, 0) / (4 << 20);
  return static_cast<int>(std::min<std::int64_t>(60 + extra, std::numeric_limits<int>::max()));
}

std::string defaultAuthFile(const AuthPlaces& places) {
  if (!places.runtimeDir.empty()) return base::joinPath(places.runtimeDir, "containers/auth.json");
  return fmt::format("/run/containers/{}/auth.json", places.uid);
}

namespace {
// The client fails on an auth file it cannot read, but takes one that is absent (or
// whose directory is) for no credentials; skopeo 1.9 does so for --authfile too.
bool usable(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  return fd.valid() || errno == ENOENT;
}
}  // namespace

std::string chooseAuthFile(const AuthPlaces& places) {
  if (!places.authFileVariable.empty()) return "";
  const std::string fallback = defaultAuthFile(places);
  if (usable(fallback)) return "";
  std::vector<std::string> own;
  if (!places.runtimeDir.empty()) own.push_back(base::joinPath(places.runtimeDir, "containers/auth.json"));
  if (!places.home.empty()) own.push_back(base::joinPath(places.home, ".config/containers/auth.json"));
  for (const auto& path : own)
    if (path != fallback && usable(path)) return path;
  return "";
}

namespace {
// After the command's own options; one word, so no reader takes the path for an image.
void addAuthFile(std::vector<std::string>& args, const std::string& authFile) {
  if (!authFile.empty()) args.insert(args.begin() + 1, "--authfile=" + authFile);
}
}  // namespace

base::Command listTagsCommand(const Reference& ref, const std::string& authFile) {
  std::vector<std::string> args{"list-tags", "docker://" + ref.text()};
  addAuthFile(args, authFile);
  return skopeo(kLookupSeconds, std::move(args));
}

base::Command inspectCommand(const Reference& ref, const std::string& tag, const std::string& authFile) {
  std::vector<std::string> args{"inspect", "--raw", fmt::format("docker://{}:{}", ref.text(), tag)};
  addAuthFile(args, authFile);
  return skopeo(kLookupSeconds, std::move(args));
}

base::Command pullCommand(const Reference& ref, const std::string& tag, const std::string& layoutDir,
                          std::int64_t bytes, const std::string& authFile) {
  // --preserve-digests: the blobs arrive byte for byte as pushed, never recompressed.
  std::vector<std::string> args{"copy", "--quiet", "--preserve-digests", fmt::format("docker://{}:{}", ref.text(), tag),
                                fmt::format("oci:{}:{}", layoutDir, tag)};
  addAuthFile(args, authFile);
  return skopeo(copySeconds(bytes), std::move(args));
}

base::Command pushCommand(const std::string& layoutDir, const Reference& ref, const std::string& tag,
                          std::int64_t bytes, const std::string& authFile) {
  std::vector<std::string> args{"copy", "--quiet", "--preserve-digests", fmt::format("oci:{}:{}", layoutDir, tag),
                                fmt::format("docker://{}:{}", ref.text(), tag)};
  addAuthFile(args, authFile);
  return skopeo(copySeconds(bytes), std::move(args));
}

std::string authFileHint(const std::string& output) {
  if (output.find("auth.json") == std::string::npos || output.find("permission denied") == std::string::npos)
    return "";
  return " (the registry client cannot read its auth file: once root has used podman, /run/containers is "
         "private; set REGISTRY_AUTH_FILE to a file of your own, such as ~/.config/containers/auth.json, or "
         "XDG_RUNTIME_DIR to a directory of your own)";
}

std::string clientMessage(const std::string& output) {
  std::string line;
  size_t end = output.size();
  while (end > 0 && line.empty()) {
    size_t start = output.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    line = output.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    end = start == 0 ? 0 : start - 1;
  }
  // A log line (the runner may have put its failure text before it): its message only.
  if (const size_t msg = line.find(" msg=\""); line.find("time=\"") < msg && msg != std::string::npos) {
    line = line.substr(msg + 6);
    if (const size_t close = line.rfind('"'); close != std::string::npos) line.erase(close);
    std::string unescaped;
    for (size_t i = 0; i < line.size(); ++i) unescaped += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
    line = unescaped;
  }
  static const std::regex kUserInfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s"]+@)");
  line = std::regex_replace(line, kUserInfo, "$1***@");
  if (line.size() > 300) line = line.substr(0, 300) + "...";
  return line.empty() ? "no output" : line;
}

Failure classifyLookup(const std::string& output) {
  const std::string text = lower(output);
  if (text.find("executable file not found") != std::string::npos) return Failure::Unreachable;
  if (containsAny(text, {"manifest unknown", "name unknown", "status code from registry 404", "404 (not found)",
                         "repository name not known"}))
    return Failure::Missing;
  return Failure::Unreachable;
}

Failure classifyPull(const std::string& output) {
  const std::string text = lower(output);
  if (containsAny(text, {"connection refused", "timeout", "deadline exceeded", "no such host", "network is unreachable",
                         "connection reset", "executable file not found", "unauthorized", "denied",
                         "tls:", "no space left", "interrupted by signal"}))
    return Failure::Unreachable;
  return Failure::Damaged;
}

base::Result<std::map<std::string, oci::Artifact>> listRemote(const Reference& ref, const std::string& authFile) {
  auto r = client(listTagsCommand(ref, authFile));
  std::map<std::string, oci::Artifact> out;
  if (!r) {
    if (classifyLookup(r.error().message()) == Failure::Missing) return out;
    return base::failf("failed to list {}: {}{}", ref.text(), clientMessage(r.error().message()),
                       authFileHint(r.error().message()));
  }
  std::vector<std::string> keys;
  try {
    const auto doc = nlohmann::json::parse(withoutLogLines(*r));
    if (doc.contains("Tags") && doc["Tags"].is_array())
      for (const auto& t : doc["Tags"])
        if (t.is_string() && isKey(t.get<std::string>())) keys.push_back(t.get<std::string>());
  } catch (const nlohmann::json::exception& ex) {
    return base::failf("failed to list {}: unreadable answer: {}", ref.text(), ex.what());
  }
  std::vector<Lookup> found(keys.size());
  parallelFor(keys.size(), kParallelLookups, [&](size_t i) { found[i] = lookUp(ref, keys[i], authFile); });
  for (size_t i = 0; i < keys.size(); ++i) {
    if (found[i].artifact) {
      out.emplace(keys[i], std::move(*found[i].artifact));
    } else if (found[i].failure == Failure::Unreachable) {
      return base::failf("failed to list {}: {}", ref.text(), clientMessage(found[i].why));
    } else {
      oci::Artifact broken;
      broken.entry.key = keys[i];
      broken.entry.problem = found[i].failure == Failure::Missing ? "manifest missing" : clientMessage(found[i].why);
      out.emplace(keys[i], std::move(broken));
    }
  }
  return out;
}

// Whether `fd` is still the lock file its path names (a prune removes the file while it
// holds it exclusively; a build that opened it before then locked a file nobody sees).
bool stillTheLockFile(int fd, const std::string& cacheDir) {
  struct stat held{}, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(base::joinPath(cacheDir, kLayoutsLock).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

size_t removeLeftLayouts(const std::string& cacheDir) {
  if (!base::exists(cacheDir)) return 0;
  auto lock = openLayoutsLock(cacheDir);
  if (!lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return 0;
  const size_t removed = removeLayoutsIn(cacheDir);
  // A pruned cache keeps nothing of the registry copies, the lock file included.
  ::unlink(base::joinPath(cacheDir, kLayoutsLock).c_str());
  return removed;
}

bool RemoteCache::holdLayouts(const std::string& cacheDir) {
  if (layoutsLock_.valid()) return true;
  auto refuse = [&](const base::Error& why) {
    logger_->warn("stage cache: registry copies cannot be kept in {}, going on without the registries: {}", cacheDir,
                  why.message());
    return false;
  };
  if (auto made = base::makeDirs(cacheDir, 0700); !made) return refuse(made.error());
  for (;;) {
    auto lock = openLayoutsLock(cacheDir);
    if (!lock) return refuse(lock.error());
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      if (size_t removed = removeLayoutsIn(cacheDir); removed > 0)
        logger_->info("Stage cache: removed {} registry copies left by killed builds", removed);
    }
    // From exclusive to shared, or waiting out a prune that removes leftovers now.
    while (::flock(lock->get(), LOCK_SH) != 0) {
      if (errno != EINTR || base::interrupted()) return refuse(base::systemError("lock", kLayoutsLock, errno));
    }
    if (stillTheLockFile(lock->get(), cacheDir)) {
      layoutsLock_ = std::move(*lock);
      return true;
    }
  }
}

std::unique_ptr<RemoteCache> RemoteCache::open(const std::vector<std::string>& from, const std::vector<std::string>& to,
                                               const std::string& authFile, const base::Logger& logger) {
  if (from.empty() && to.empty()) return nullptr;
  return std::unique_ptr<RemoteCache>(new RemoteCache(from, to, authFile, logger));
}

RemoteCache::RemoteCache(std::vector<std::string> from, std::vector<std::string> to, std::string authFile,
                         const base::Logger& logger)
    : authFile_(std::move(authFile)), logger_(&logger) {
  if (!authFile_.empty()) logger.debug("stage cache: the registry client's default auth file cannot be read; using {}", authFile_);
  auto add = [this](const std::vector<std::string>& texts, std::vector<std::string>& list) {
    for (const auto& t : texts) {
      auto ref = parseReference(t);
      if (!ref || std::find(list.begin(), list.end(), ref->text()) != list.end()) continue;
      repos_.emplace(ref->text(), Repo{.ref = *ref});
      list.push_back(ref->text());
    }
  };
  add(from, from_);
  add(to, to_);
}

void RemoteCache::unreachable(Repo& repo, const std::string& output) {
  // One warning per registry repository, whether it was read or written.
  if (repo.down) return;
  repo.down = true;
  logger_->warn("stage cache: registry {} cannot be reached, going on without it: {}{}", repo.ref.text(),
                clientMessage(output), authFileHint(output));
}

bool RemoteCache::loadTags(Repo& repo) {
  if (repo.down) return false;
  if (repo.tagsKnown) return true;
  auto r = client(listTagsCommand(repo.ref, authFile_));
  if (!r) {
    if (classifyLookup(r.error().message()) == Failure::Missing) {
      repo.tagsKnown = true;  // a repository nobody pushed to yet
      return true;
    }
    unreachable(repo, r.error().message());
    return false;
  }
  try {
    const auto doc = nlohmann::json::parse(withoutLogLines(*r));
    if (doc.contains("Tags") && doc["Tags"].is_array())
      for (const auto& t : doc["Tags"])
        if (t.is_string() && isKey(t.get<std::string>())) repo.tags.insert(t.get<std::string>());
  } catch (const nlohmann::json::exception& ex) {
    unreachable(repo, fmt::format("unreadable list of tags: {}", ex.what()));
    return false;
  }
  repo.tagsKnown = true;
  return true;
}

void RemoteCache::fetch(const Store& store, const std::vector<std::string>& keys, size_t have, size_t want) {
  want = std::min(want, keys.size());
  if (have >= want || from_.empty() || !holdLayouts(store.dir())) return;
  for (const auto& name : from_) {
    if (have >= want) return;
    fetchFrom(repos_.at(name), store, keys, have, want);
    for (size_t c = want; c > have; --c)
      if (store.has(keys[c - 1])) {
        have = c;
        break;
      }
  }
}

namespace {

// pick: the longest prefix of keys up to `want` the repository holds, longer than
// `have`; 0 when there is none.
size_t pickCount(const std::set<std::string>& tags, const std::vector<std::string>& keys, size_t have, size_t want) {
  for (size_t c = want; c > have; --c)
    if (tags.count(keys[c - 1])) return c;
  return 0;
}

// chain: from where in `links` (the whole tree first) the store lacks the entries; it
// stops at an entry the store holds itself. Empty, with the key in `conflict`, when
// the store holds another entry under a key of the chain.
std::optional<size_t> missingFrom(const Store& store, const std::vector<oci::Link>& links, std::string& conflict) {
  size_t first = links.size();
  while (first > 0) {
    const auto& [k, id] = links[first - 1];
    if (store.has(k)) {
      auto local = store.find(k);
      if (local && local->id == id) break;
      conflict = k;
      return std::nullopt;
    }
    --first;
  }
  return first;
}

}  // namespace

struct RemoteCache::PullJob {
  oci::Link link;
  std::optional<base::TempDir> dir{};
  std::optional<oci::Pulled> pulled{};
  Failure failure = Failure::Damaged;
  std::string why{};
};

void RemoteCache::damaged(Repo& repo, const std::string& key, const std::string& why) {
  logger_->warn("stage cache: entry {} from {} is damaged, building the stage", key, repo.ref.text());
  logger_->info("Stage cache: entry {} from {}: {}", key, repo.ref.text(), clientMessage(why));
  repo.damaged.insert(key);
}

bool RemoteCache::fetchFrom(Repo& repo, const Store& store, const std::vector<std::string>& keys, size_t have,
                            size_t want) {
  if (!loadTags(repo)) return false;
  const size_t count = pickCount(repo.tags, keys, have, want);
  if (count == 0) return false;
  const std::string& key = keys[count - 1];
  const auto start = std::chrono::steady_clock::now();
  Lookup top = lookUp(repo.ref, key, authFile_);
  if (!top.artifact) {
    if (top.failure == Failure::Unreachable)
      unreachable(repo, top.why);
    else
      damaged(repo, key, top.why);
    return false;
  }
  std::vector<oci::Link> links = top.artifact->chain;
  links.emplace_back(key, top.artifact->entry.id);
  std::string conflict;
  const auto first = missingFrom(store, links, conflict);
  if (!first) {
    logger_->info("Stage cache: {} holds its own entry {}, unlike the local one: not pulling from it",
                  repo.ref.text(), conflict);
    return false;
  }
  std::vector<PullJob> jobs = pull(repo, store, links, *first, *top.artifact);
  std::int64_t bytes = 0;
  const size_t adopted = adopt(repo, store, jobs, bytes);
  if (adopted > 0)
    logger_->info("Stage cache: pulled {} entries ({} MiB) from {} in {:.2f} s", adopted, bytes >> 20, repo.ref.text(),
                  secondsSince(start));
  return adopted > 0;
}

// pull: each entry of links[first...] into a layout directory of its own, several at
// once; a job that failed says why.
std::vector<RemoteCache::PullJob> RemoteCache::pull(const Repo& repo, const Store& store,
                                                    const std::vector<oci::Link>& links, size_t first,
                                                    const oci::Artifact& top) const {
  std::vector<PullJob> jobs;
  for (size_t i = first; i < links.size(); ++i) jobs.push_back(PullJob{.link = links[i]});
  const std::string& key = links.back().first;
  const Reference ref = repo.ref;
  const std::set<std::string> tags = repo.tags;
  parallelFor(jobs.size(), kParallelPulls, [&](size_t i) {
    PullJob& job = jobs[i];
    const auto& [k, id] = job.link;
    if (!tags.count(k)) {
      job.why = fmt::format("the chain's entry {} is not in the repository", k);
      return;
    }
    Lookup found = k == key ? Lookup{.artifact = top, .failure = Failure::Missing, .why = ""} : lookUp(ref, k, authFile_);
    if (!found.artifact) {
      job.failure = found.failure == Failure::Unreachable ? Failure::Unreachable : Failure::Damaged;
      job.why = found.why;
      return;
    }
    // Each entry must be the one its child was stored on.
    const std::vector<oci::Link> below(links.begin(), links.begin() + static_cast<long>(first + i));
    if (found.artifact->entry.id != id || found.artifact->chain != below) {
      job.why = fmt::format("the repository's entry {} is not the one the chain names", k);
      return;
    }
    auto dir = layoutDir(store.dir(), k);
    if (!dir) {
      job.failure = Failure::Unreachable;
      job.why = dir.error().message();
      return;
    }
    job.dir.emplace(std::move(*dir));
    auto r = client(pullCommand(ref, k, layoutIn(*job.dir), found.artifact->entry.size, authFile_));
    if (!r) {
      job.failure = classifyPull(r.error().message());
      job.why = r.error().message();
      return;
    }
    auto pulled = oci::readLayout(layoutIn(*job.dir), k);
    if (!pulled) {
      job.why = pulled.error().message();
      return;
    }
    if (pulled->artifact.entry.id != id || pulled->artifact.chain != below) {
      job.why = "the pulled entry is not the one the chain names";
      return;
    }
    // Root's tar would make it as the archive says: an entry holds none, or it is damaged.
    auto device = deviceNodeIn(store.seam(), pulled->archivePath, job.dir->path());
    if (!device || !device->empty()) {
      job.why = device ? fmt::format("the archive holds the device node {}", *device) : device.error().message();
      // Stopped by an interrupt, like the pulls beside it: no verdict on the entry.
      if (!device && base::interrupted()) job.failure = Failure::Unreachable;
      return;
    }
    job.pulled = std::move(*pulled);
  });
  return jobs;
}

// adopt: the pulled entries into the store, parents first: an entry is kept only on
// top of its whole chain. The number newly kept; `bytes` adds up their sizes.
size_t RemoteCache::adopt(Repo& repo, const Store& store, std::vector<PullJob>& jobs, std::int64_t& bytes) {
  size_t adopted = 0;
  for (auto& job : jobs) {
    const std::string& k = job.link.first;
    if (!job.pulled) {
      if (job.failure == Failure::Unreachable)
        unreachable(repo, job.why);
      else
        damaged(repo, k, job.why);
      break;
    }
    auto kept = store.adopt(job.pulled->artifact.entry, job.pulled->archivePath, job.pulled->snapshotPath);
    if (!kept) {
      logger_->warn("stage cache: entry {} from {} not kept: {}", k, repo.ref.text(), kept.error().message());
      break;
    }
    repo.ids[k] = job.link.second;
    bytes += job.pulled->artifact.entry.size;
    if (*kept) {
      pulled_.insert(k);
      ++adopted;
    }
  }
  return adopted;
}

void RemoteCache::push(const Store& store, const std::string& key, bool refreshed) {
  if (to_.empty()) return;
  if (refreshed) refreshed_.insert(key);
  std::vector<Entry> chain;
  auto entry = store.find(key);
  if (!entry) return;
  chain.push_back(std::move(*entry));
  while (!chain.back().parent.key.empty()) {
    const Parent want = chain.back().parent;
    auto parent = store.find(want.key);
    if (!parent || parent->id != want.id || chain.size() > 1000) return;  // the store warns when it restores
    chain.push_back(std::move(*parent));
  }
  std::reverse(chain.begin(), chain.end());
  if (!holdLayouts(store.dir())) return;
  for (const auto& name : to_) pushTo(repos_.at(name), store, chain);
}

void RemoteCache::pushTo(Repo& repo, const Store& store, const std::vector<Entry>& chain) {
  if (!loadTags(repo)) return;
  std::vector<oci::Link> below;
  for (const auto& e : chain) {
    // An entry there may be replaced when it is damaged, when this build refreshed it,
    // or when this build replaced its parent (then it was stored on a tree that is gone).
    const bool replaceable = repo.damaged.count(e.key) || refreshed_.count(e.key) ||
                             (!e.parent.key.empty() && repo.pushed.count(e.parent.key));
    if (repo.tags.count(e.key)) {
      if (!repo.ids.count(e.key)) {
        Lookup found = lookUp(repo.ref, e.key, authFile_);
        if (found.failure == Failure::Unreachable && !found.artifact) return unreachable(repo, found.why);
        repo.ids[e.key] = found.artifact ? found.artifact->entry.id : "";
      }
      if (repo.ids[e.key] == e.id && !repo.damaged.count(e.key)) {
        below.emplace_back(e.key, e.id);
        continue;
      }
      if (!repo.ids[e.key].empty() && !replaceable) {
        logger_->info("Stage cache: {} holds another build's entry {}: the stages after it are not pushed",
                      repo.ref.text(), e.key);
        return;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    auto dir = layoutDir(store.dir(), e.key);
    if (!dir) {
      logger_->warn("stage cache: entry {} not pushed to {}: {}", e.key, repo.ref.text(), dir.error().message());
      return;
    }
    oci::Artifact artifact{.entry = e, .chain = below, .toolVersion = std::string(toolVersion())};
    if (auto st = oci::writeLayout(layoutIn(*dir), e.key, artifact, archiveOf(e), snapshotOf(e)); !st) {
      logger_->warn("stage cache: entry {} not pushed to {}: {}", e.key, repo.ref.text(), st.error().message());
      return;
    }
    auto r = client(pushCommand(layoutIn(*dir), repo.ref, e.key, e.size, authFile_));
    if (!r) {
      if (classifyPull(r.error().message()) == Failure::Unreachable) return unreachable(repo, r.error().message());
      logger_->warn("stage cache: entry {} not pushed to {}: {}", e.key, repo.ref.text(),
                    clientMessage(r.error().message()));
      return;
    }
    repo.tags.insert(e.key);
    repo.ids[e.key] = e.id;
    repo.pushed.insert(e.key);
    repo.damaged.erase(e.key);
    below.emplace_back(e.key, e.id);
    logger_->info("Stage cache: pushed stage {} ({} MiB) to {} in {:.2f} s", e.info.stage, e.size >> 20,
                  repo.ref.text(), secondsSince(start));
  }
}

}  // namespace oak::cache
