/*
 * Lists the recipes of a fixed directory and validates a single one, both as text for the console.
 * A listing reads the sorted directory, keeps the recipe files, loads them in parallel and prints
 * them in directory order, with a broken recipe reported in its place. A validation turns the
 * command-line choice into a selection, then loads, checks and describes the recipe, stopping at
 * the first failure. The plan command shares printWarning and selectionOf for the same steps.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/owners.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "recipe/recipe.h"
#include "builder/stage_table.h"
#include "disk/image_plan.h"
#include <memory>
#include "recipe/test_options.h"
#include "recipe/validate.h"
#include "recipe/value.h"

namespace oak::cli {

namespace {

// Relative, so it is looked up from the working directory.
constexpr const char* kRecipesDir = "recipes";

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// Entries sorted by name; "." and ".." left out. A link counts as what it is, not
// as what it points to, so a link to a directory is tried as a file.
base::Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  base::Dir d(dir);
  if (!d) return std::unexpected(base::systemError("open", dir, errno));
  std::vector<DirEntry> entries;
  // A null entry may mean the end or an error, so errno is zeroed before the loop and read after
  // it.
  errno = 0;
  while (dirent* e = d.next()) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type unset. lstat, not stat, leaves links unfollowed as d_type
    // does, and an entry it fails on counts as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::lstat(base::joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  const int err = errno;
  if (err != 0) return std::unexpected(base::systemError("readdirent", dir, err));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Parsing dominates a listing, and recipes are independent: they load on all cores,
// each into its own slot, so the order stays the directory's.
std::vector<base::Result<recipe::Recipe>> loadAll(const std::vector<std::string>& files) {
  // Sized in full up front: the workers assign to different elements and the vector never grows,
  // so the slots need no lock.
  std::vector<base::Result<recipe::Recipe>> loaded(files.size(), base::fail("not loaded"));
  std::atomic<size_t> next = 0;
  // Each pass takes the next free index from the shared counter, so no file is loaded twice and a
  // slow recipe holds up only its own thread.
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++)
      loaded[i] = recipe::loadRecipe(base::joinPath(kRecipesDir, files[i]));
  };
  // One thread for every 16 files or part of that, capped by the cores, whose number may be
  // reported as 0. With 8 cores, 40 files give (40 + 15) / 16 = 3 threads, 200 files give 8, and
  // no files give 0.
  const size_t threads = std::min<size_t>(std::max(1U, std::thread::hardware_concurrency()), (files.size() + 15) / 16);
  {
    // The calling thread is one of the workers, so the pool gets one fewer. Its jthreads join at
    // the end of this block, before loaded is returned.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  return loaded;
}

}  // namespace

// Handed to checkRecipe as its warning callback. It writes with writeErr, which keeps warnings out
// of the JSON that plan prints with writeOut.
void printWarning(const std::string& warning) { writeErr(fmt::format("Warning: {}\n", warning)); }

// Goes by the last path component only, and the match is case-sensitive: a/b.yaml passes, while
// b.YML, b.yml.bak and a.yml/b do not.
bool isRecipeFile(std::string_view name) {
  std::string_view last = name;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return ext == ".yml" || ext == ".yaml";
}

// A missing directory and a recipe that does not load are both part of the listing, not a failure
// of the command; a directory that cannot be read is one.
base::Status runList() {
  struct stat st{};
  if (::stat(kRecipesDir, &st) != 0 && errno == ENOENT) {
    out("📁 Recipes directory not found: {}\n", kRecipesDir);
    out("💡 Create some recipes first!\n");
    return {};
  }
  auto entries = readDirSorted(kRecipesDir);
  if (!entries) return base::failWrap(entries.error(), "failed to read recipes directory");

  std::vector<std::string> files;
  for (const auto& entry : *entries)
    if (!entry.isDir && isRecipeFile(entry.name)) files.push_back(entry.name);
  const auto loaded = loadAll(files);

  // One write: a thousand recipes are six thousand lines.
  std::string text = fmt::format("📚 Available recipes in {}:\n\n", kRecipesDir);
  // Counts the recipes that loaded: three files with one broken give 2.
  int count = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& r = loaded[i];
    if (!r) {
      text += fmt::format("❌ {}: Failed to load ({})\n", files[i], r.error().message());
      continue;
    }
    text += fmt::format("📋 {}\n", files[i]);
    text += fmt::format("   Name: {}\n", r->name);
    text += fmt::format("   Description: {}\n", r->description);
    text += fmt::format("   Base Image: {}\n", r->baseImage);
    text += fmt::format("   Stages: {}\n", r->stages.size());
    text += fmt::format("   Output Formats: {}\n", base::formatList(r->output.formats));
    text += "\n";
    ++count;
  }
  if (count > 0)
    text += fmt::format("📊 Total recipes: {}\n", count);
  else
    text += "💡 No recipes found. Create some recipe files first!\n";
  writeOut(text);
  return {};
}

// Settings keep the order of the command line, repeats included, and the first one that does not
// parse ends the call. An empty variant means that none was chosen.
base::Result<recipe::Selection> selectionOf(const RecipeChoice& choice, const std::string& variant) {
  recipe::Selection selection{.sets = {}, .variant = variant};
  for (const auto& text : choice.sets) {
    OAK_ASSIGN(auto setting, recipe::parseSetting(text));
    selection.sets.push_back(std::move(setting));
  }
  return selection;
}

// Prints as it goes, so the lines before a failure show how far the recipe got. The details come
// from the checked recipe, not from the one first loaded.
base::Status runValidate(const RecipeChoice& choice, const std::string& recipePath, bool showLayout) {
  // The choice can hold several variants because plan takes them; this command describes one
  // recipe.
  if (choice.variants.size() > 1) return base::fail("validate checks one variant at a time: give --variant once");
  // Made before the first line is printed, so a malformed --set yields just its error.
  OAK_ASSIGN(const recipe::Selection selection,
             selectionOf(choice, choice.variants.empty() ? "" : choice.variants.front()));
  out("🔍 Validating recipe: {}\n\n", recipePath);
  // loadRecipe is given one variant; the full list of names is read separately, for the Variants
  // line below.
  auto names = recipe::loadVariantNames(recipePath);
  if (!names) return base::failWrap(names.error(), "❌ Recipe loading failed");
  auto loaded = recipe::loadRecipe(recipePath, selection);
  if (!loaded) return base::failWrap(loaded.error(), "❌ Recipe loading failed");
  out("✅ Recipe loaded successfully\n");
  auto checked = builder::checkRecipe(std::move(*loaded), printWarning);
  if (!checked) return base::failWrap(checked.error(), "❌ Recipe validation failed");
  const recipe::Recipe& r = checked->recipe();
  out("✅ Recipe validation passed\n");

  out("\n📋 Recipe Details:\n");
  out("   Name: {}\n", r.name);
  out("   Description: {}\n", r.description);
  out("   Base Image: {}\n", r.baseImage);
  out("   Image Version: {}\n", r.imageVersion);
  if (!r.architecture.empty()) out("   Architecture: {}\n", r.architecture);
  if (!r.variant.empty()) out("   Variant: {}\n", r.variant);
  if (!names->empty()) out("   Variants: {}\n", base::join(*names, ", "));
  out("   Stages: {}\n", r.stages.size());
  if (!checked->tests().empty()) out("   Tests: {}\n", checked->tests().size());
  out("   Output Formats: {}\n", base::formatList(r.output.formats));
  out("   Output Size: {}\n", r.output.size);

  if (!r.variables.empty()) {
    out("\n🔣 Variables:\n");
    for (const auto& [name, value] : r.variables) out("   {} = {}\n", name, value);
  }

  out("\n🔧 Stages:\n");
  for (size_t i = 0; i < r.stages.size(); ++i) {
    const auto& stage = r.stages[i];
    if (stage.id.empty())
      out("   {}. {}\n", i + 1, stage.type);
    else
      out("   {}. {} (id: {})\n", i + 1, stage.type, stage.id);
    // Account descriptions carry passwords; they never reach the console.
    if (!stage.options.empty()) out("      Options: {}\n", recipe::formatMap(recipe::withoutPasswords(stage.options)));
  }
  if (showLayout) {
    // The plan a build would make before its stages ran: a cloud-init stage's root grows.
    stage::BuildFacts record;
    record.growRoot = std::any_of(r.stages.begin(), r.stages.end(), [](const auto& s) { return s.type == "cloud-init"; });
    // HostCaps{} holds default values: nothing is probed on this machine here.
    OAK_ASSIGN(const disk::ImagePlan plan, disk::planImage(*checked, record, base::HostCaps{}));
    out("\n🧱 Partition layout ({}):\n", plan.layoutPending() ? "min sizes are measured at build" : plan.sizeText);
    writeOut(disk::layoutTable(plan));
    // Looked at after the table is out, so the user can see the layout that does not fit. The
    // closing success line is then not printed.
    if (!plan.layoutError.empty()) return base::failf("❌ Layout does not fit: {}", plan.layoutError);
  }
  out("\n🎉 Recipe is valid and ready to build!\n");
  return {};
}

CommandDef listCmd() {
  return CommandDef{
      .name = "list",
      .use = "list",
      .shortHelp = "List available recipes",
      .longHelp = "List all available oakrune recipes in the recipes directory.\n\n"
                  "This command scans the recipes directory and shows all available recipe files\n"
                  "with their basic information.",
      .run = [](const std::vector<std::string>&) { return runList(); }};
}

// choice is held by reference and must outlive the command, since the options get the addresses of
// its lists and run reads them.
CommandDef validateCmd(RecipeChoice& choice) {
  // The option lives as long as any copy of the command.
  auto layout = std::make_shared<bool>(false);
  return CommandDef{
      .name = "validate",
      .use = "validate [RECIPE_PATH]",
      .shortHelp = "Validate a oakrune recipe",
      .longHelp = "Validate a oakrune recipe file for syntax and configuration errors.\n\n"
                  "This command checks the recipe file for:\n"
                  "  • YAML syntax validity\n"
                  "  • Required fields presence\n"
                  "  • Stage configuration correctness\n"
                  "  • Output format specification\n"
                  "  • The partition layout (output.partitions); --layout prints the planned table",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"set", "", "Give the recipe variable NAME the value VALUE (repeatable)", nullptr, nullptr, "NAME=VALUE",
                   &choice.sets},
                  {"variant", "", "Check the recipe with its variant NAME merged in", nullptr, nullptr, "NAME",
                   &choice.variants},
                  {"layout", "", "Print the planned partition table (number, type, GUID, size, fs, mount point, label)",
                   layout.get(), nullptr, ""}},
      .run = [&choice, layout](const std::vector<std::string>& args) {
        return runValidate(choice, args.front(), *layout);
      }};
}

}  // namespace oak::cli
