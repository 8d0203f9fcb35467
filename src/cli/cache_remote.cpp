/*
 * Turns cache references from the command line or the environment into checked text, picks the
 * registry auth file, and prints a repository's entries as a table. A reference goes through
 * cache::parseReference before use, so a bad one ends in an error before the registry is asked.
 * Nothing is kept between calls.
 */
#include "cli/cache_remote.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/terminal_text.h"
#include "cache/remote.h"
#include "cli/console.h"

namespace oak::cli {

namespace {

std::string mebibytes(std::int64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

std::string humanAge(std::int64_t seconds) {
  // A creation time ahead of this machine's clock gives a negative age; it shows as "0s".
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return fmt::format("{}s", seconds);
  // Each unit runs on to two of the next, so small ages keep their detail: 7199 gives "119m", 7200
  // gives "2h" and 172800 gives "2d". The division drops the remainder.
  if (seconds < 7200) return fmt::format("{}m", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

base::Result<std::vector<std::string>> cacheReferences(const std::vector<std::string>& given, const char* envName) {
  std::vector<std::string> texts = given;
  // The variable is read only when nothing was given; the two lists are never merged. With
  // neither, the result is an empty list, not an error.
  if (texts.empty()) {
    const char* env = std::getenv(envName);
    if (env) texts = cache::splitReferences(env);
  }
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto ref = cache::parseReference(t);
    if (!ref) return std::unexpected(ref.error());
    out.push_back(ref->text());
  }
  return out;
}

std::string registryAuthFile() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    // A std::string cannot be made from a null pointer, so an unset variable becomes an empty one.
    return std::string(value ? value : "");
  };
  return cache::chooseAuthFile({.authFileVariable = env("REGISTRY_AUTH_FILE"),
                                .runtimeDir = env("XDG_RUNTIME_DIR"),
                                .home = env("HOME"),
                                .uid = static_cast<unsigned>(::getuid())});
}

base::Status runRemoteCacheList(const std::string& reference) {
  OAK_ASSIGN(const cache::Reference ref, cache::parseReference(reference));
  OAK_ASSIGN(const auto entries, cache::listRemote(ref, registryAuthFile()));
  if (entries.empty()) {
    out("No cache entries in {}\n", ref.text());
    return {};
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  out("{:<12}  {:<20}  {:<36}  {:>10}  {:>5}\n", "KEY", "RECIPE", "STAGE", "SIZE", "AGE");
  std::int64_t total = 0;
  for (const auto& [key, a] : entries) {
    const auto& e = a.entry;
    // Every text below is the registry's: it reaches the terminal only sanitised.
    if (!e.problem.empty()) {
      // A damaged entry adds nothing to the total size, yet still counts in the number of entries
      // printed last.
      out("{:<12}  damaged: {}\n", key.substr(0, 12), base::terminalSafe(e.problem));
      continue;
    }
    // Sizes are checked to be non-negative; a hostile sum stops at the largest.
    total = e.size > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                      : total + e.size;
    out("{:<12}  {:<20}  {:<36}  {:>10}  {:>5}\n", key.substr(0, 12), base::terminalSafe(e.info.recipe),
        base::terminalSafe(fmt::format("{}/{} {}", e.info.stage, e.info.stages, e.info.stageType)), mebibytes(e.size),
        humanAge(now - e.created));
  }
  out("{} entries, {} in {}\n", entries.size(), mebibytes(total), ref.text());
  return {};
}

}  // namespace oak::cli
