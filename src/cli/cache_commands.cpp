/*
 * Lists and prunes the stage cache and turns the build command's cache options into settings.
 * cacheSettingsOf serves builds, while cacheCmd declares the cache command, parses its limits and
 * calls runCacheList or runCachePrune, or the remote listing when a repository is named. Both
 * local commands pass their directory through resolveDir before opening a store on it. Pruning
 * first clears leftovers, then applies the limits from the newest entry to the oldest, and last
 * removes entries that the removals damaged.
 */
#include "cli/cache_commands.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/run_host.h"
#include "base/runner.h"
#include "base/terminal_text.h"
#include "cache/remote.h"
#include "cache/store.h"
#include "cli/cache_remote.h"
#include "cli/console.h"
#include "recipe/size.h"

namespace oak::cli {

namespace {

// A temporary this old belongs to no running build.
constexpr std::int64_t kStaleTemporarySeconds = 24 * 3600;

// All values stay text until the command runs, and an empty string means the option was not given.
struct CacheOptions {
  std::string maxSize;
  std::string olderThan;
  std::string cacheDir;
  std::string from;  // list: a registry repository instead of the local store
};

// The command tree binds to this for the life of the process, like the build's options.
CacheOptions& cacheOptions() {
  // A function-local static, so the pointers and the reference that cacheCmd() stores stay valid
  // after it returns.
  static CacheOptions options;
  return options;
}

// Accepts a whole non-negative number and nothing else: "30" gives 30, while "", "30d", "-1" and a
// number too large for 64 bits give no value. Testing the end pointer is what refuses trailing
// text.
std::optional<std::int64_t> parseCount(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Divides by 1024 until the value is below it: 1536 becomes "1.5 KiB" and 1023 stays "1023 B". The
// unit test in the loop stops at TiB, so larger sizes show as a big number of TiB.
std::string humanSize(std::int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

// The directory builds would use, held to the same rule: no link, the user's own.
base::Result<std::string> resolveDir(const std::string& given) {
  // The given text is wrapped in a Result so that both branches have one type; finding the default
  // directory can fail, and that error is passed on.
  OAK_ASSIGN(std::string dir, given.empty() ? cache::defaultCacheDir() : base::Result<std::string>(given));
  if (auto safe = cache::checkCacheDir(dir); !safe)
    return base::failWrap(safe.error(), fmt::format("unsafe cache directory \"{}\"", dir));
  return dir;
}

}  // namespace

// Option errors come back as plain errors for the build to report. stageCount is the number of
// stages in the checked recipe.
base::Result<cache::Settings> cacheSettingsOf(const BuildOptions& options, size_t stageCount) {
  // A refreshFrom of 0 means no stage is forced to run again, which is why the option itself must
  // be at least 1.
  cache::Settings settings{.use = options.noCache ? cache::CacheUse::Off : cache::CacheUse::On,
                           .dir = options.cacheDir,
                           .refreshFrom = 0};
  if (!options.refreshFrom.empty()) {
    auto n = parseCount(options.refreshFrom);
    // With 5 stages, "1" to "5" pass and "0", "6" and "two" are refused. The lower bound is tested
    // before the cast to an unsigned type.
    if (!n || *n < 1 || static_cast<size_t>(*n) > stageCount)
      return base::failf("invalid --refresh-from \"{}\": want a stage number from 1 to {}", options.refreshFrom,
                         stageCount);
    settings.refreshFrom = static_cast<size_t>(*n);
  }
  // The options and the environment variable named here are both handed over, so a repository can
  // be set for every build without a flag.
  OAK_ASSIGN(settings.cacheFrom, cacheReferences(options.cacheFrom, "OAKRUNE_CACHE_FROM"));
  OAK_ASSIGN(settings.cacheTo, cacheReferences(options.cacheTo, "OAKRUNE_CACHE_TO"));
  // The registry login file is looked up only when a remote cache is in play.
  if (!settings.cacheFrom.empty() || !settings.cacheTo.empty()) settings.authFile = registryAuthFile();
  // A directory named on purpose that someone else controls fails the build; the
  // default one only warns (the build then runs without the cache).
  if (!options.noCache && !options.cacheDir.empty())
    if (auto safe = cache::checkCacheDir(options.cacheDir); !safe)
      return base::failWrap(safe.error(), fmt::format("unsafe --cache-dir \"{}\"", options.cacheDir));
  return settings;
}

base::Status runCacheList(const std::string& cacheDir) {
  OAK_ASSIGN(std::string dir, resolveDir(cacheDir));
  // The store opens on the directory resolveDir() has checked, never on the raw option.
  cache::Store store(base::RunHost::fromEnvironment().seam, dir);
  auto entries = store.list();
  if (entries.empty()) {
    out("No cache entries in {}\n", dir);
    return {};
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  out("{:<12}  {:<20}  {:<36}  {:>10}  {:>5}\n", "KEY", "RECIPE", "STAGE", "SIZE", "USED");
  std::int64_t total = 0;
  for (const auto& e : entries) {
    // Damaged entries are added before they are told apart, so the total covers what they take up
    // on disk as well.
    total += e.size + e.imageBytes;
    // A damaged entry shows its problem in place of the columns, since its recorded information
    // may not be readable. Twelve characters of the key are enough to match it with a row
    // elsewhere.
    if (!e.problem.empty()) {
      out("{:<12}  damaged: {}\n", e.key.substr(0, 12), base::terminalSafe(e.problem));
      continue;
    }
    // A pulled entry's texts are a registry's.
    out("{:<12}  {:<20}  {:<36}  {:>10}  {:>5}\n", e.key.substr(0, 12), base::terminalSafe(e.info.recipe),
        base::terminalSafe(
            fmt::format("{}/{} {}{}", e.info.stage, e.info.stages, e.info.stageType, e.imageBytes > 0 ? " +image" : "")),
        humanSize(e.size + e.imageBytes),
        humanAge(now - e.lastUsed));
  }
  out("{} entries, {} in {}\n", entries.size(), humanSize(total), dir);
  return {};
}

// With no limit set this still removes leftovers and damaged entries, and keeps the rest. An
// interrupt or a failed removal ends it early, and what was removed before stays removed.
base::Status runCachePrune(const std::string& cacheDir, const PruneLimits& limits) {
  OAK_ASSIGN(std::string dir, resolveDir(cacheDir));
  cache::Store store(base::RunHost::fromEnvironment().seam, dir);
  // The leftovers go before the listing, so the counts below deal only with entries.
  store.removeStaleTemporaries(kStaleTemporarySeconds);
  store.removeOldLayouts();
  cache::removeLeftLayouts(dir);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto entries = store.list();  // newest use first
  std::int64_t kept = 0, freed = 0;
  size_t removed = 0, keptCount = 0;
  for (const auto& e : entries) {
    if (base::interrupted()) return base::fail(base::interruptMessage());
    // Strictly more than the limit: with 30 days an entry goes once it has been unused for over
    // 2592000 seconds, and one at exactly that age stays.
    bool old = limits.olderThanDays && now - e.lastUsed > *limits.olderThanDays * 86400;
    // Entries are visited newest first: the oldest are the ones that no longer fit.
    // A kept image counts with its entry: they go together.
    const std::int64_t bytes = e.size + e.imageBytes;
    // Only kept entries add to the sum. With a limit of 20 and sizes 12, 10 and 6, the 12 stays,
    // the 10 would make 22 and goes, and the 6 makes 18 and stays.
    bool tooBig = limits.maxBytes && kept + bytes > *limits.maxBytes;
    if (e.problem.empty() && !old && !tooBig) {
      kept += bytes;
      ++keptCount;
      continue;
    }
    if (auto st = store.remove(e.key); !st) return base::failWrap(st.error(), "failed to prune");
    freed += bytes;
    ++removed;
  }
  // An entry kept above may be a change of one just removed: it goes too.
  for (bool again = true; again;) {
    // Each pass lists the store anew, because a removal can damage an entry that was whole before.
    // If C builds on B and B on A, removing A takes B and then C. The loop ends with the first
    // pass that removes nothing.
    again = false;
    if (base::interrupted()) return base::fail(base::interruptMessage());
    for (const auto& e : store.list()) {
      if (e.problem.empty()) continue;
      if (auto st = store.remove(e.key); !st) return base::failWrap(st.error(), "failed to prune");
      freed += e.size + e.imageBytes;
      // The first loop had counted these as kept, so their bytes and their number move over to the
      // removed side and the final line adds up.
      kept -= e.size + e.imageBytes;
      ++removed;
      --keptCount;
      again = true;
    }
  }
  out("Removed {} entries ({}), kept {} ({})\n", removed, humanSize(freed), keptCount, humanSize(kept));
  return {};
}

CommandDef cacheCmd() {
  CacheOptions& o = cacheOptions();
  return CommandDef{
      .name = "cache",
      .use = "cache [list|prune]",
      .shortHelp = "List or prune the stage cache",
      .longHelp = "List or prune the stage cache that builds reuse.\n\n"
                  "Examples:\n"
                  "  oakrune cache list\n"
                  "  oakrune cache list --from registry.example/team/oakcache\n"
                  "  oakrune cache prune --older-than 30\n"
                  "  oakrune cache prune --max-size 20G",
      .args = ArgCount::ExactlyOne,
      .options = {{"max-size", "", "prune: keep at most this much, dropping the least recently used", nullptr,
                   &o.maxSize, "SIZE"},
                  {"older-than", "", "prune: drop entries unused for more than DAYS days", nullptr, &o.olderThan,
                   "DAYS"},
                  {"cache-dir", "", "Stage cache directory (default $XDG_CACHE_HOME/oakrune)", nullptr, &o.cacheDir,
                   "DIR"},
                  {"from", "", "list: the entries of this registry repository", nullptr, &o.from, "REF"}},
      .run = [&o](const std::vector<std::string>& args) -> base::Status {
        const std::string& what = args.front();
        // Listing reads only the directory and the repository options; the prune limits have no
        // effect on it. A named repository takes the place of the local store.
        if (what == "list") return o.from.empty() ? runCacheList(o.cacheDir) : runRemoteCacheList(o.from);
        if (what != "prune") return base::failf("unknown cache command \"{}\": want list or prune", what);
        // Both limits start out unset, and an unset one is skipped by the prune. If both are set,
        // an entry has to meet both to stay.
        PruneLimits limits;
        if (!o.maxSize.empty()) {
          auto bytes = recipe::parseSize(o.maxSize);
          if (!bytes || *bytes < 0) return base::failf("invalid --max-size \"{}\": want a size such as 20G", o.maxSize);
          limits.maxBytes = *bytes;
        }
        if (!o.olderThan.empty()) {
          // The parsed value goes straight into the limit, and an empty one then means bad text,
          // as the option is known to be given. "0" is valid and drops whatever was last used
          // before the current second.
          limits.olderThanDays = parseCount(o.olderThan);
          if (!limits.olderThanDays) return base::failf("invalid --older-than \"{}\": want a number of days", o.olderThan);
        }
        return runCachePrune(o.cacheDir, limits);
      }};
}

}  // namespace oak::cli
