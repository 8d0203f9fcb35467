// Several variants in one run: each is built by a child oakrune (`build --variant NAME
// --json`) in its own work directory, so every build keeps its own Builder, work-dir
// lock and interrupt table; the stage cache, shared by all, lets a child wait for a
// stage another is running and restore its entry (cache/key_lock.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "builder/builder.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json_result.h"
#include "recipe/recipe.h"

namespace oak::cli {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBytesPerBuild = 2ULL << 30;  // apt, dpkg, mkfs and qemu-img at their peak, with room

// MemAvailable, the kernel's estimate of what can be taken without swapping (the page
// cache a build leaves counts as free here); 0 when it cannot be read.
std::uint64_t availableMemory() {
  auto text = base::readFile("/proc/meminfo");
  if (!text) return 0;
  const size_t at = text->find("MemAvailable:");
  if (at == std::string::npos) return 0;
  // Stays 0 if no number can be read below, which callers take as "unknown".
  std::uint64_t kib = 0;
  // 13 is the length of "MemAvailable:". The spaces after it must be stepped over by hand, as
  // from_chars does not skip them.
  const char* begin = text->data() + at + 13;
  while (*begin == ' ') ++begin;
  std::from_chars(begin, text->data() + text->size(), kib);
  // The kernel gives the figure in KiB.
  return kib * 1024;
}

// By cores and memory: a build runs a few programs at a time and holds a few GiB.
size_t defaultJobs(size_t variants) {
  // hardware_concurrency() may return 0 when the count is unknown; that is taken as one core.
  const size_t cores = std::max(1U, std::thread::hardware_concurrency());
  const std::uint64_t memory = availableMemory();
  // Unknown memory sets no limit of its own, so the other two decide. Known memory below 2 GiB
  // gives 0 here, which the clamp below raises to 1.
  const size_t byMemory = memory == 0 ? variants : static_cast<size_t>(memory / kBytesPerBuild);
  // The smallest of the three limits. Five variants on 8 cores with 7 GiB available: min(5, 4, 3)
  // = 3 builds at a time. The upper bound is kept at 1 or more because std::clamp requires that it
  // is not below the lower one.
  return std::clamp<size_t>(std::min({variants, std::max<size_t>(1, cores / 2), byMemory}), 1, std::max<size_t>(1, variants));
}

// The whole text must be a number: "4x" leaves a rest and "-1" does not parse as unsigned, so both
// are refused. More jobs than variants are cut down, so --jobs 8 with 3 variants gives 3.
base::Result<size_t> jobsOf(const std::string& text, size_t variants) {
  if (text.empty()) return defaultJobs(variants);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > 64)
    return base::failf("--jobs {}: expected a number from 1 to 64", text);
  return std::min(n, variants);
}

base::Result<std::string> selfPath() {
  // readlink writes no terminating zero, so the returned count sets the length. A count equal to
  // the buffer's size may mean a path that was cut off, and is refused.
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return base::fail("cannot name the running oakrune (/proc/self/exe)");
  path.resize(static_cast<size_t>(n));
  return path;
}

// The child's command line: the same build, one variant, a document on standard output.
std::vector<std::string> childArgs(const GlobalOptions& global, const BuildOptions& options, const std::string& workDir,
                                   const std::string& variant, const std::string& recipePath) {
  // The global options have to stand before the word "build", the build's own after it, and the
  // recipe last. A new build option that should hold for variants too must be added here, or the
  // children will not see it.
  std::vector<std::string> args;
  if (global.verbose) args.push_back("--verbose");
  if (!global.privilege.empty()) args.insert(args.end(), {"--privilege", global.privilege});
  // --json is passed whatever the parent was asked for, because entryOf reads the child's result
  // from that document.
  args.insert(args.end(), {"--work-dir", workDir, "build", "--variant", variant, "--json"});
  // The children's standard error shows through on the parent's, so they are kept quiet unless
  // verbose output was asked for.
  if (!global.verbose) args.push_back("--quiet");
  for (const auto& set : options.choice.sets) args.insert(args.end(), {"--set", set});
  if (options.noCache) args.push_back("--no-cache");
  if (options.clean) args.push_back("--clean");
  if (options.allowPlaceholder) args.push_back("--allow-placeholder");
  if (!options.refreshFrom.empty()) args.insert(args.end(), {"--refresh-from", options.refreshFrom});
  if (!options.cacheDir.empty()) args.insert(args.end(), {"--cache-dir", options.cacheDir});
  for (const auto& ref : options.cacheFrom) args.insert(args.end(), {"--cache-from", ref});
  for (const auto& ref : options.cacheTo) args.insert(args.end(), {"--cache-to", ref});
  if (!options.signKey.empty()) args.insert(args.end(), {"--sign-key", options.signKey});
  args.push_back(recipePath);
  return args;
}

// The child's document, or one that tells why there is none.
json entryOf(const base::CommandResult& result, double seconds) {
  // The entry returned is an object that has "success", the two stage counts and the wall time,
  // whatever the child printed. Output that does not parse becomes an empty object, which the
  // check below replaces along with documents that lack "success".
  json doc;
  try {
    doc = json::parse(result.output);
  } catch (const json::exception&) {
    doc = json::object();
  }
  if (!doc.is_object() || !doc.contains("success")) {
    doc = json{{"success", false},
               {"exit_code", 1},
               {"error", fmt::format("the variant's build gave no report ({})",
                                     result.failure ? result.failure->message() : "no document")}};
  }
  size_t restored = 0, ran = 0;
  // The conditional picks which counter to raise: stages cached, cached and not cached give 2
  // restored and 1 run. A stage without the "cached" field counts as run, and a document without
  // timings leaves both at 0.
  if (auto timings = doc.find("stage_timings"); timings != doc.end() && timings->is_array())
    for (const auto& stage : *timings) (stage.value("cached", false) ? restored : ran) += 1;
  doc["cache_hits"] = restored;
  doc["stages_run"] = ran;
  doc["wall_seconds"] = std::round(seconds * 1000) / 1000;
  return doc;
}

}  // namespace

// Checks the options and names first, so a mistake is reported before any child starts. A pool of
// workers then runs one child per variant, and the entries are merged into one document after all
// have ended. One variant's failure does not keep the others from being built.
base::Status runVariantBuilds(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath) {
  const auto started = builder::Clock::now();
  if (!options.output.empty()) return base::fail("--output names one file: build one variant to use it");
  if (options.test) return base::fail("--test boots one image: build one variant to use it");
  if (options.shellOnFailure) return base::fail("--shell-on-failure needs one build on the terminal: build one variant");
  OAK_ASSIGN(const std::vector<std::string> all, recipe::loadVariantNames(recipePath));
  if (all.empty()) return base::fail("the recipe has no variants: build it without --all-variants and --variant");
  std::vector<std::string> names;
  for (const auto& name : options.allVariants ? all : options.choice.variants) {
    if (std::find(all.begin(), all.end(), name) == all.end())
      return base::failf("unknown variant \"{}\" (the recipe has {})", name, base::join(all, ", "));
    // A name given twice is built once, at its first place: a, b, a becomes a, b. Two children for
    // one variant would be given the same work directory.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  OAK_ASSIGN(const size_t jobs, jobsOf(options.jobs, names.size()));
  OAK_ASSIGN(const std::string self, selfPath());
  // Private like a single build's work directory: the variants' trees are below it.
  const std::string workRoot = global.workDir.empty() ? builder::kDefaultWorkDir : global.workDir;
  const std::string variantsDir = base::joinPath(workRoot, "variants");
  OAK_TRY_WRAP(base::makeDirs(variantsDir, 0700), "failed to create the variants' work directory");

  const bool chatty = !options.quiet;
  auto say = [&](const std::string& text) {
    if (!chatty) return;
    // In JSON mode standard output is for the final document alone, so progress goes to standard
    // error.
    options.jsonOutput ? writeErr(text) : writeOut(text);
  };
  say(fmt::format("🧩 Variants: {} ({} at a time)\n", base::join(names, ", "), jobs));

  // Sized in advance: each worker writes only to the slots whose index it drew, so the vector
  // never grows while threads hold references into it and needs no lock.
  std::vector<json> entries(names.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // next++ hands each index to exactly one worker. A worker whose variant finishes early draws
    // the next one, and stops once its number is past the end.
    for (size_t i = next++; i < names.size(); i = next++) {
      const auto start = builder::Clock::now();
      say(fmt::format("🚀 {}: building\n", names[i]));
      const auto result = base::run(base::cmd(
          self, childArgs(global, options, base::joinPath(variantsDir, names[i]), names[i], recipePath),
          base::Output::CaptureStdoutShowStderr));
      entries[i] = entryOf(result, builder::secondsSince(start));
      if (entries[i].value("success", false))
        say(fmt::format("✅ {}: {} ({} stages restored, {} run, {:.1f} s)\n", names[i],
                        entries[i].value("image_path", ""), entries[i]["cache_hits"].get<size_t>(),
                        entries[i]["stages_run"].get<size_t>(), builder::secondsSince(start)));
      else
        say(fmt::format("❌ {}: {}\n", names[i], entries[i].value("error", "failed")));
    }
  };
  {
    // The calling thread works too, hence the count from 1: three jobs are two threads and this
    // one. The vector's jthreads join when the block closes, and only after that may the entries
    // be read.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < jobs; ++t) pool.emplace_back(work);
    work();
  }

  std::vector<std::string> failed;
  json doc = {{"variants", json::object()}, {"jobs", jobs}};
  for (size_t i = 0; i < names.size(); ++i) {
    // Must come before the move on the next line, which empties the entry. `failed` keeps the
    // order of `names`, while the JSON object sorts its keys.
    if (!entries[i].value("success", false)) failed.push_back(names[i]);
    doc["variants"][names[i]] = std::move(entries[i]);
  }
  doc["success"] = failed.empty();
  doc["exit_code"] = failed.empty() ? 0 : 1;
  doc["failed_variants"] = failed;
  doc["duration_seconds"] = std::round(builder::secondsSince(started) * 1000) / 1000;
  // Written before the returns below, so that an interrupted or failed run still delivers its
  // document.
  if (options.jsonOutput) writeOut(escapeForHtml(doc.dump(2, ' ', false, json::error_handler_t::replace)) + "\n");
  // Comes before the count of failures, since children ended by an interrupt would otherwise be
  // reported as variants that failed.
  if (base::interrupted()) return base::fail(base::interruptMessage());
  if (!failed.empty())
    return base::failf("{} of {} variants failed: {}", failed.size(), names.size(), base::join(failed, ", "));
  say(fmt::format("\n✅ {} variants built in {:.1f} s\n", names.size(), builder::secondsSince(started)));
  return {};
}

}  // namespace oak::cli
