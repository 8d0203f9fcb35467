#include "cache/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/temp_dir.h"
#include "base/strings.h"

namespace oak::cache {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kArchive = "tree.tar";
constexpr const char* kLabel = "entry.json";
constexpr const char* kKeptImage = "image";
constexpr const char* kSnapshot = "snapshot.snar";
// A chain longer than this is a loop in damaged labels.
constexpr size_t kMaxChain = 1000;
constexpr const char* kTempPrefix = ".tmp-";
// Beside the tree: the previous one while it is being removed, and the new one
// while it is unpacked (renamed into place once every archive matched its checksum).
constexpr const char* kAsideSuffix = ".old-";
constexpr const char* kFreshSuffix = ".new-";
// Bumped when the archive or label layout changes: old entries are then not read.
constexpr const char* kLayout = "v3";

// Both directions keep what root extracted: numeric owners, setuid/setgid bits,
// xattrs (file capabilities), ACLs; tar keeps hard links itself. Device nodes are
// never kept (deviceNodeIn).
// No compressor: piping a 636 MB tree through zstd took 1.3 s to pack and 1.9 s
// to unpack, the plain archive in 1 MiB records 0.6 s and 0.9 s, at 1.75 times the
// size. The label's checksum stands in for the one zstd kept.
const std::vector<std::string> kTarOptions = {"--numeric-owner", "--xattrs", "--xattrs-include=*", "--acls",
                                              "--blocking-factor=2048"};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string randomId() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

base::Result<base::Fd> openRegular(const std::string& path, struct stat& st) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::failf("{} is a symbolic link", path);
    return std::unexpected(base::systemError("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::failf("{} is not a regular file", path);
  return fd;
}

namespace {

// The whole of a small regular file, refused beyond `limit` bytes.
base::Result<std::string> readRegular(const std::string& path, std::int64_t limit) {
  struct stat st{};
  OAK_ASSIGN(base::Fd fd, openRegular(path, st));
  if (st.st_size > limit) return base::failf("{} is {} bytes, more than {}", path, st.st_size, limit);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR && !base::interrupted()) continue;
    if (n < 0) return std::unexpected(base::systemError("read", path, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

// Copies a regular file of the store (a snapshot), refused beyond `limit` bytes.
base::Status copyRegular(const std::string& from, const std::string& to, std::int64_t limit) {
  OAK_ASSIGN(const std::string text, readRegular(from, limit));
  return base::writeFile(to, text, 0600);
}

// XXH3-128 of the first `size` bytes of the open archive, in hex: fast enough to
// check every archive before it is unpacked. A shorter file is damage.
base::Result<std::string> checksumOf(int fd, std::int64_t size, const std::string& path) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return base::fail("checksum: out of memory");
  std::vector<char> buf(4 << 20);
  std::int64_t done = 0;
  while (done < size) {
    if (base::interrupted()) return base::fail(base::interruptMessage());
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(size - done, static_cast<std::int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::systemError("read", path, errno));
    if (n == 0) return base::failf("{} ends before its recorded size", path);
    XXH3_128bits_update(state.get(), buf.data(), static_cast<size_t>(n));
    done += n;
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state.get());
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

base::Result<std::string> checksumOf(const std::string& path) {
  struct stat st{};
  OAK_ASSIGN(base::Fd fd, openRegular(path, st));
  return checksumOf(fd.get(), st.st_size, path);
}

// lstat's verdict: a regular file (or a real directory), never a link to one.
// The blocks it holds: a kept raw image is sparse.
std::int64_t keptImageBytes(const std::string& dir) {
  std::int64_t bytes = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    struct stat st{};
    if (::lstat(item.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

bool isRegular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isRealDirectory(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A label is a few hundred bytes; a snapshot lists every path of the tree.
constexpr std::int64_t kMaxLabel = 1 << 16;
constexpr std::int64_t kMaxSnapshot = std::int64_t{1} << 30;

std::vector<std::string> tarArgs(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), kTarOptions.begin(), kTarOptions.end());
  argv.insert(argv.end(), rest);
  return argv;
}

base::Status removeTree(const base::PrivilegedSeam& seam, const std::string& tree) {
  OAK_TRY(base::runPrivileged(seam, {"rm", "-rf", "--one-file-system", tree},
                              {.output = base::Output::CaptureCombined,
                               .onInterrupt = base::OnInterrupt::RunAnyway,
                               .context = fmt::format("remove {}", tree)}));
  return {};
}

}  // namespace

base::Result<std::string> deviceNodeIn(const base::PrivilegedSeam& seam, const std::string& archive, const std::string& scratchDir) {
  // tar's own listing, by the very program that unpacks (root's): what it would make
  // is what is looked at. Streamed to a file and read back in pieces: an archive of a
  // million members is listed in bounded memory.
  OAK_ASSIGN(base::TempFile listing, base::TempFile::create(scratchDir, std::string(kTempPrefix) + "listing"));
  auto list = base::privileged(seam, {"tar", "--numeric-owner", "-tvf", archive}, base::Output::StdoutToFile);
  list.stdoutFile = listing.path();
  // tar lists on past a damaged header, as it unpacks on past one: what it listed is read either way.
  const base::CommandResult listed = base::run(list);
  constexpr size_t kShown = 512;
  std::vector<char> buf(1 << 16);
  std::string found;
  bool lineStart = true, inDevice = false;
  while (!(inDevice && lineStart)) {
    ssize_t n = ::read(listing.fd().get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR && !base::interrupted()) continue;
    if (n < 0) return std::unexpected(base::systemError("read", listing.path(), errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !(inDevice && lineStart); ++i) {
      const char c = buf[static_cast<size_t>(i)];
      // The mode's first letter is the member's type; names are quoted onto one line.
      if (lineStart && (c == 'c' || c == 'b')) inDevice = true;
      lineStart = c == '\n';
      if (inDevice && !lineStart && found.size() < kShown) found += c;
    }
  }
  if (!inDevice) {
    if (!listed.ok()) return base::failf("list {}: {}", archive, listed.failure->message());
    return std::string();
  }
  // "crw-rw-rw- 0/0 1,1 2024-01-01 00:00 ./dev/mem": the name follows five fields.
  size_t at = 0;
  for (int field = 0; field < 5 && at != std::string::npos; ++field) {
    at = found.find_first_not_of(' ', at);
    if (at != std::string::npos) at = found.find(' ', at);
  }
  if (at != std::string::npos) at = found.find_first_not_of(' ', at);
  return at == std::string::npos ? found : found.substr(at);
}

base::Result<std::string> defaultCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // The XDG rule: a relative value is invalid and ignored.
  if (xdg && xdg[0] == '/') return base::joinPath(xdg, "oakrune");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return base::joinPath(base::joinPath(home, ".cache"), "oakrune");
  return base::fail("no cache directory: neither XDG_CACHE_HOME nor HOME is an absolute path");
}

base::Status checkCacheDir(const std::string& dir) {
  // The entries become root's trees: whoever else can write here could plant one.
  for (const std::string& path : {dir, base::joinPath(dir, kLayout)}) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(base::systemError("stat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) return base::failf("{} is a symbolic link", path);
    if (!S_ISDIR(st.st_mode)) return base::failf("{} is not a directory", path);
    if (st.st_uid != ::geteuid())
      return base::failf("{} belongs to uid {}, not to the user running the build ({})", path, st.st_uid, ::geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return base::failf("{} is writable by its group or others (mode {:04o})", path, st.st_mode & 07777);
  }
  return {};
}

bool isKey(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Store::Store(base::PrivilegedSeam seam, std::string dir) : seam_(std::move(seam)), dir_(std::move(dir)) {}

std::string Store::entriesDir() const { return base::joinPath(dir_, kLayout); }

base::Status Store::makePrivate() const {
  // The entries are root's trees, setuid programs and password hashes included; a
  // directory that the user (or anyone) made readable is closed again.
  struct stat st{};
  const std::string dir = entriesDir();
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::systemError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(base::systemError("chmod", dir, errno));
  return {};
}

Entry Store::read(const std::string& key, const std::string& path) const {
  Entry e;
  e.key = key;
  e.path = path;
  struct stat dirStat{};
  if (::lstat(path.c_str(), &dirStat) == 0) e.lastUsed = dirStat.st_mtime;
  if (!S_ISDIR(dirStat.st_mode)) {
    e.problem = "not a directory";
    return e;
  }
  auto text = readRegular(base::joinPath(path, kLabel), kMaxLabel);
  if (!text) {
    e.problem = fmt::format("no readable record: {}", text.error().message());
    return e;
  }
  try {
    json doc = json::parse(*text);
    if (doc.at("key").get<std::string>() != key) {
      e.problem = "record names another key";
      return e;
    }
    e.id = doc.at("id").get<std::string>();
    e.parent.key = doc.at("parent").get<std::string>();
    e.parent.id = doc.at("parent_id").get<std::string>();
    e.info.recipe = doc.at("recipe").get<std::string>();
    e.info.stage = doc.at("stage").get<size_t>();
    e.info.stages = doc.at("stages").get<size_t>();
    e.info.stageType = doc.at("stage_type").get<std::string>();
    e.size = doc.at("size").get<std::int64_t>();
    e.checksum = doc.at("xxh128").get<std::string>();
    e.created = doc.at("created").get<std::int64_t>();
  } catch (const json::exception& ex) {
    e.problem = fmt::format("unreadable record: {}", ex.what());
    return e;
  }
  struct stat archive{};
  if (::lstat(base::joinPath(path, kArchive).c_str(), &archive) != 0)
    e.problem = "archive missing";
  else if (!S_ISREG(archive.st_mode))
    e.problem = "archive is not a regular file";
  else if (!isRegular(base::joinPath(path, kSnapshot)))
    e.problem = "snapshot missing or not a regular file";
  else if (!e.parent.key.empty() && !isKey(e.parent.key))
    e.problem = "record names no valid parent";
  else if (archive.st_size != e.size)
    e.problem = fmt::format("archive is {} bytes, record says {}", archive.st_size, e.size);
  if (e.problem.empty() || archive.st_size > 0) e.size = archive.st_size;  // what it takes on disk
  e.imageBytes = keptImageBytes(keptImageDir(path));
  return e;
}

std::vector<Entry> Store::list() const {
  std::vector<Entry> entries;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(entriesDir(), ec)) {
    if (base::interrupted()) break;
    std::string name = item.path().filename().string();
    if (!isKey(name)) continue;
    entries.push_back(read(name, item.path().string()));
  }
  // An entry whose chain is broken cannot be restored: it counts as damaged too.
  for (bool changed = true; changed;) {
    changed = false;
    std::map<std::string, const Entry*> byKey;
    for (const auto& e : entries) byKey[e.key] = &e;
    for (auto& e : entries) {
      if (!e.problem.empty() || e.parent.key.empty()) continue;
      auto it = byKey.find(e.parent.key);
      if (it == byKey.end() || it->second->id != e.parent.id || !it->second->problem.empty()) {
        e.problem = fmt::format("parent entry {} missing or damaged", e.parent.key);
        changed = true;
      }
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // A restore touches a whole chain at once: of equal age, the parent comes first.
    if (a.lastUsed != b.lastUsed) return a.lastUsed > b.lastUsed;
    return a.info.stage != b.info.stage ? a.info.stage < b.info.stage : a.key < b.key;
  });
  return entries;
}

bool Store::has(const std::string& key) const {
  struct stat st{};
  return ::lstat(base::joinPath(entriesDir(), key).c_str(), &st) == 0;
}

base::Result<Entry> Store::find(const std::string& key) const {
  std::string path = base::joinPath(entriesDir(), key);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::fail("no entry");
  Entry e = read(key, path);
  if (!e.problem.empty()) return base::fail(e.problem);
  return e;
}

base::Result<std::optional<Parent>> Store::put(const std::string& key, const std::string& tree, const EntryInfo& info,
                                               const std::optional<Parent>& parent, Existing existing) const {
  // Every entry after the first unpacks in the sandbox, which mounts its own /proc
  // and /dev over the tree's: a tree without them could not be restored.
  if (!isRealDirectory(base::joinPath(tree, "proc")) || !isRealDirectory(base::joinPath(tree, "dev")))
    return base::fail("the tree has no /proc or /dev directory to restore it in the sandbox");
  // The archives hold the whole system (password hashes too): the store is the caller's alone.
  OAK_TRY_WRAP(base::makeDirs(dir_, 0700), "failed to create cache directory");
  OAK_TRY_WRAP(base::makeDirs(entriesDir(), 0700), "failed to create cache directory");
  ::chmod(dir_.c_str(), 0700);
  OAK_TRY(makePrivate());
    // The archive inside is root's, but the directory is ours: removing it needs no privilege.
  OAK_ASSIGN(base::TempDir temp, base::TempDir::create(kTempPrefix + key.substr(0, 16), entriesDir()));
  const std::string archive = base::joinPath(temp.path(), kArchive);
  const std::string snapshot = base::joinPath(temp.path(), kSnapshot);
  if (parent) {
    // tar updates the snapshot it starts from: work on a copy of the parent's.
    const std::string from = parent->snapshot.empty()
                                 ? base::joinPath(base::joinPath(entriesDir(), parent->key), kSnapshot)
                                 : parent->snapshot;
    OAK_TRY_WRAP(copyRegular(from, snapshot, kMaxSnapshot), "copy the parent's snapshot");
  }
  auto packed = base::runPrivileged(seam_, tarArgs({"--listed-incremental=" + snapshot, "-cf", archive, "-C", tree, "."}),
                                    {.output = base::Output::CaptureCombined});
  if (!packed) return base::failWrap(packed.error(), "failed to pack the tree");
  // Every restore refuses an entry with a device node as damage: none is ever stored.
  OAK_ASSIGN(const std::string device, deviceNodeIn(seam_, archive, temp.path()));
  if (!device.empty()) return base::failf("the tree holds the device node {}, which no cache entry keeps", device);
  struct stat st{};
  if (::stat(archive.c_str(), &st) != 0) return base::failf("stat {}: {}", archive, base::errnoText(errno));
  OAK_ASSIGN(const std::string checksum, checksumOf(archive));
  const std::string id = randomId();
  json label = {{"key", key},
                {"id", id},
                {"parent", parent ? parent->key : ""},
                {"parent_id", parent ? parent->id : ""},
                {"recipe", info.recipe},
                {"stage", info.stage},
                {"stages", info.stages},
                {"stage_type", info.stageType},
                {"size", static_cast<std::int64_t>(st.st_size)},
                {"xxh128", checksum},
                {"created", now()}};
  OAK_TRY_WRAP(base::writeFile(base::joinPath(temp.path(), kLabel), label.dump(2) + "\n", 0600),
               "failed to write the entry record");
  const std::string final = base::joinPath(entriesDir(), key);
  if (::rename(temp.path().c_str(), final.c_str()) == 0) {
    temp.keep();
    return std::optional<Parent>(Parent{.key = key, .id = id, .snapshot = ""});
  }
  // Another build stored the same key first; its entry is as good as ours, but
  // its snapshot is not of our tree. A refresh replaces it: the old one goes aside first.
  if (errno == ENOTEMPTY || errno == EEXIST) {
    if (existing == Existing::Keep) return std::optional<Parent>();
    OAK_TRY_WRAP(remove(key), "replace the old entry");
    if (::rename(temp.path().c_str(), final.c_str()) == 0) {
      temp.keep();
      return std::optional<Parent>(Parent{.key = key, .id = id, .snapshot = ""});
    }
    if (errno == ENOTEMPTY || errno == EEXIST) return std::optional<Parent>();
  }
  return base::failf("rename {} to {}: {}", temp.path(), final, base::errnoText(errno));
}

std::string Store::entryPath(const std::string& key) const { return base::joinPath(entriesDir(), key); }

std::string keptImageDir(const std::string& entryPath) { return base::joinPath(entryPath, kKeptImage); }
std::string keptImageDir(const Entry& entry) { return keptImageDir(entry.path); }

std::string archiveOf(const Entry& entry) { return base::joinPath(entry.path, kArchive); }
std::string snapshotOf(const Entry& entry) { return base::joinPath(entry.path, kSnapshot); }

base::Result<bool> Store::adopt(const Entry& entry, const std::string& archive, const std::string& snapshot) const {
  OAK_TRY_WRAP(base::makeDirs(dir_, 0700), "failed to create cache directory");
  OAK_TRY_WRAP(base::makeDirs(entriesDir(), 0700), "failed to create cache directory");
  OAK_TRY(makePrivate());
  OAK_ASSIGN(base::TempDir temp, base::TempDir::create(kTempPrefix + entry.key.substr(0, 16), entriesDir()));
  for (const auto& [from, name] : {std::pair{archive, kArchive}, std::pair{snapshot, kSnapshot}}) {
    // Only a regular file is moved in, as every read of the store would refuse anything else.
    struct stat st{};
    OAK_TRY(openRegular(from, st));
    if (std::string_view(name) == kArchive && st.st_size != entry.size)
      return base::failf("{} is {} bytes, the entry says {}", from, st.st_size, entry.size);
    const std::string to = base::joinPath(temp.path(), name);
    if (::rename(from.c_str(), to.c_str()) != 0) return base::failf("move {} to {}: {}", from, to, base::errnoText(errno));
  }
  json label = {{"key", entry.key},
                {"id", entry.id},
                {"parent", entry.parent.key},
                {"parent_id", entry.parent.id},
                {"recipe", entry.info.recipe},
                {"stage", entry.info.stage},
                {"stages", entry.info.stages},
                {"stage_type", entry.info.stageType},
                {"size", entry.size},
                {"xxh128", entry.checksum},
                {"created", entry.created}};
  OAK_TRY_WRAP(base::writeFile(base::joinPath(temp.path(), kLabel), label.dump(2) + "\n", 0600),
               "failed to write the entry record");
  const std::string final = base::joinPath(entriesDir(), entry.key);
  if (::rename(temp.path().c_str(), final.c_str()) == 0) {
    temp.keep();
    return true;
  }
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  return base::failf("rename {} to {}: {}", temp.path(), final, base::errnoText(errno));
}

base::Result<std::vector<Entry>> Store::chain(const Entry& entry) const {
  std::vector<Entry> out = {entry};
  while (!out.back().parent.key.empty()) {
    if (out.size() > kMaxChain) return base::fail("chain of entries does not end");
    const Parent want = out.back().parent;
    auto parent = find(want.key);
    if (!parent) return base::failf("parent entry {}: {}", want.key, parent.error().message());
    if (parent->id != want.id) return base::failf("parent entry {} was replaced", want.key);
    out.push_back(std::move(*parent));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Unpacks one archive with `tar` reading it on its standard input while the same
// open file is checksummed beside it: the pages tar reads in are the ones hashed,
// so the archive comes from the disk once and the check adds no pass of its own.
// What is checked is what tar read, and nothing past the size the label gives.
base::Status unpackChecked(const Entry& e, base::Command tar) {
  const std::string archive = base::joinPath(e.path, kArchive);
  struct stat st{};
  auto opened = openRegular(archive, st);
  if (!opened) return base::failf("archive of entry {} {}", e.key, opened.error().message());
  if (st.st_size != e.size)
    return base::failf("archive of entry {} archive is {} bytes, record says {}", e.key, st.st_size, e.size);
  const base::Fd fd = std::move(*opened);
  // pread leaves the offset tar reads from alone.
  auto sum = std::async(std::launch::async, [&] { return checksumOf(fd.get(), e.size, archive); });
  tar.stdinFd = fd.get();
  // In incremental mode tar also removes what the stage removed.
  auto unpacked = base::runStep(tar, "failed to unpack the entry");
  auto checked = sum.get();
  // tar itself checks only its headers: changed contents would unpack unnoticed, and
  // a changed header is damage of the entry as much as changed contents are.
  if (!checked) return base::failf("archive of entry {} {}", e.key, checked.error().message());
  if (*checked != e.checksum) return base::failf("archive of entry {} does not match its checksum", e.key);
  if (!unpacked) return std::unexpected(unpacked.error());
  return {};
}

}  // namespace

base::Status Store::restore(const Entry& entry, const std::string& tree, const base::SandboxEnvironment& sandbox,
                            std::unique_ptr<base::Background>* handOver) const {
  OAK_ASSIGN(std::vector<Entry> entries, chain(entry));
  // Checked before the old tree goes: a device node that root's tar would make (one
  // that the entry's creator can open, such as /dev/mem) is damage, never unpacked.
  // A listing that fails (a damaged header) leaves the verdict to the checked unpack.
  for (const Entry& e : entries) {
    auto device = deviceNodeIn(seam_, archiveOf(e), entriesDir());
    if (device && !device->empty()) return base::failf("archive of entry {} holds the device node {}", e.key, *device);
  }
  // Removing a whole system takes as long as unpacking one: the old tree is moved
  // aside and removed while the new one is unpacked (and, handed over, while the
  // stages after it run).
  std::unique_ptr<base::Background> removal;
  // Handed over on every way out once the old tree is aside: a failed unpack need not wait for it.
  auto handedOver = base::ScopeGuard([&] {
    if (handOver && removal) *handOver = std::move(removal);
  });
  // One a build could not finish removing or unpacking (the machine went down) goes first.
  std::error_code ec;
  const std::string asidePrefix = base::baseName(tree) + kAsideSuffix;
  const std::string freshPrefix = base::baseName(tree) + kFreshSuffix;
  // Best effort, like the removal below: a tree left over is not the entry's fault,
  // and the next restore tries again.
  for (const auto& item : fs::directory_iterator(base::dirName(tree), ec)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(asidePrefix) || name.starts_with(freshPrefix)) (void)removeTree(seam_, item.path().string());
  }
  if (struct stat st{}; ::lstat(tree.c_str(), &st) == 0) {
    const std::string aside = fmt::format("{}{}{}", tree, kAsideSuffix, randomId());
    if (S_ISDIR(st.st_mode) && ::rename(tree.c_str(), aside.c_str()) == 0) {
      auto started = base::Background::startPrivileged(seam_, {"rm", "-rf", "--one-file-system", aside});
      if (started)
        removal = std::make_unique<base::Background>(std::move(*started));
      else
        OAK_TRY(removeTree(seam_, aside));
    } else {
      OAK_TRY(removeTree(seam_, tree));
    }
  }
  // Unpacked beside it, the tree appears only once every archive matched its
  // checksum: nothing of a damaged entry is ever at `tree`.
  const std::string fresh = fmt::format("{}{}{}", tree, kFreshSuffix, randomId());
  OAK_TRY_WRAP(base::makeDirs(fresh, 0755), "failed to create the tree directory");
  auto discard = [&](base::Error error) -> base::Status {
    (void)removeTree(seam_, fresh);
    if (base::interrupted()) return base::fail(base::interruptMessage());
    return std::unexpected(std::move(error));
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The whole tree goes into an empty directory, where tar itself keeps links
    // that point outside from being followed by later members. Every later archive
    // unpacks in the sandbox with the tree as "/": a link an earlier entry (or the
    // base image) left, such as var/run -> /run, then leads into the tree, never to
    // the host. The sandbox's own /proc and /dev are not the tree's to purge.
    base::Command tar;
    if (i == 0) {
      tar = base::privileged(seam_, tarArgs({"--listed-incremental=/dev/null", "-xpf", "-", "-C", fresh}),
                             base::Output::CaptureCombined);
    } else {
      if (!isRealDirectory(base::joinPath(fresh, "proc")) || !isRealDirectory(base::joinPath(fresh, "dev")))
        return discard(base::Error(fmt::format("entry {}: the tree's /proc or /dev is not a directory", e.key)));
      std::vector<std::string> argv = tarArgs({"--listed-incremental=/dev/null", "--anchored", "--exclude=./proc",
                                               "--exclude=./dev", "-xpf", "-", "-C", "/"});
      tar = base::sandbox(seam_, sandbox, fresh, std::move(argv), base::Network::NotNeeded, base::Output::CaptureCombined);
    }
    // Half a tree must never be built on.
    if (auto st = unpackChecked(e, std::move(tar)); !st) return discard(st.error());
  }
  if (::rename(fresh.c_str(), tree.c_str()) != 0)
    return discard(base::Error(fmt::format("rename {} to {}: {}", fresh, tree, base::errnoText(errno))));
  if (removal && !handOver) (void)removal->wait();
  // Ages for pruning count from the last use, of every entry the tree needed.
  for (const auto& e : entries) ::utimensat(AT_FDCWD, e.path.c_str(), nullptr, 0);
  return {};
}

base::Status Store::snapshot(const std::string& tree, const std::string& path) const {
  // tar reads an existing snapshot as its starting point: this one starts afresh.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::failf("remove {}: {}", path, base::errnoText(errno));
  // Into /dev/null itself (no compressor between), tar records every entry but
  // reads no file's contents: a 636 MB tree takes a third of a second.
  auto r = base::runPrivileged(seam_, tarArgs({"--listed-incremental=" + path, "-cf", "/dev/null", "-C", tree, "."}),
                               {.output = base::Output::CaptureCombined});
  if (!r) return base::failWrap(r.error(), "failed to take a snapshot of the tree");
  return {};
}

base::Status Store::remove(const std::string& key) const {
  std::error_code ec;
  const std::string path = base::joinPath(entriesDir(), key);
  // Rename first so a concurrent build never finds the entry half removed.
  std::string doomed = base::joinPath(entriesDir(), fmt::format("{}{}-removed-{}", kTempPrefix, key.substr(0, 16), ::getpid()));
  if (::rename(path.c_str(), doomed.c_str()) != 0)
    return base::failf("remove {}: {}", path, base::errnoText(errno));
  fs::remove_all(doomed, ec);
  if (ec) return base::failf("remove {}: {}", doomed, ec.message());
  return {};
}

void Store::removeOldLayouts() const {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir_, ec)) {
    const std::string name = item.path().filename().string();
    const bool layout = name.size() > 1 && name[0] == 'v' &&
                        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!layout || name == kLayout || !item.is_directory() || item.is_symlink()) continue;
    std::error_code rmEc;
    fs::remove_all(item.path(), rmEc);
  }
}

size_t Store::removeStaleTemporaries(std::int64_t ageSeconds) const {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(entriesDir(), ec)) {
    if (!item.path().filename().string().starts_with(kTempPrefix)) continue;
    struct stat st{};
    if (::lstat(item.path().c_str(), &st) != 0 || now() - st.st_mtime < ageSeconds) continue;
    std::error_code rmEc;
    fs::remove_all(item.path(), rmEc);
    if (!rmEc) ++removed;
  }
  return removed;
}

}  // namespace oak::cache
