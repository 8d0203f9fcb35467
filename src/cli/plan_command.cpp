// oakrune plan: the images a recipe makes and each stage's cache key, decided without
// pulling or building, so a CI system can fan the variants out over its runners.
#include <nlohmann/json.hpp>

#include "base/run_host.h"
#include "base/runner.h"
#include "base/strings.h"
#include "builder/stage_table.h"
#include "cache/build_cache.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json_result.h"
#include "container/runtime.h"
#include "disk/image.h"
#include "recipe/architecture.h"
#include "recipe/checked_recipe.h"

namespace oak::cli {
namespace {

using nlohmann::json;

// Passed to skopeo as its --command-timeout, here "60s", so that a registry that does not answer
// cannot hold up the plan for good.
constexpr int kLookupSeconds = 60;

// digest and source are set together: "local" and "registry" come with a digest, "unknown" with an
// empty one and a text in why.
struct BaseDigest {
  std::string digest;  // empty: not known without a pull
  std::string source;  // "local" (the runtime's image), "registry" (its manifest) or "unknown"
  std::string why{};   // for "unknown": what both look-ups said
};

// The keys hang on the digest a build reads from the runtime after its pull: the
// local image's when there is one, else the registry's manifest digest, which is what
// a pull by that name then records. Only the manifest is read, never a layer.
BaseDigest baseDigestOf(const std::string& image, const recipe::Recipe& recipe) {
  const base::RunHost host = base::RunHost::fromEnvironment();
  container::ContainerProcessor runtime(host.seam, "", base::Level::Error);
  // No runtime, an image it does not have and an image without a digest all lead on to the
  // registry instead of failing.
  if (runtime.isAvailable())
    if (auto info = runtime.inspectImage(image); info && !info->digest.empty()) return {info->digest, "local"};
  std::vector<std::string> args = {"--command-timeout", fmt::format("{}s", kLookupSeconds), "inspect",
                                   "--format", "{{.Digest}}"};
  // Without the override skopeo goes by the machine it runs on, which need not have the recipe's
  // architecture.
  const auto arch = recipe::architectureOf(recipe);
  args.insert(args.end(), {"--override-arch", std::string(recipe::factsOf(arch).name)});
  // A registry on the loopback is the only one reached without TLS.
  if (image.starts_with("127.0.0.1:") || image.starts_with("localhost:")) args.push_back("--tls-verify=false");
  args.push_back("docker://" + image);
  // Success of the step is not enough: the trimmed output must open with "sha256:" to count as a
  // digest. A failure here does not stop the plan; its text ends up in why.
  auto out = base::runStep(base::cmd("skopeo", std::move(args), base::Output::CaptureCombined), "skopeo inspect");
  if (out && base::trimSpace(*out).starts_with("sha256:")) return {std::string(base::trimSpace(*out)), "registry"};
  return {"", "unknown", out ? "no digest in the registry's answer" : out.error().message()};
}

// keys[i] belongs to recipe.stages[i], and keys may be the shorter list: it covers the cacheable
// prefix and is empty when the base digest is unknown. files pairs a format with its file name, in
// the recipe's order.
struct PlannedImage {
  std::string variant;
  recipe::Recipe recipe;
  BaseDigest base;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> files;
};

// Takes one variant through selection, loading, checking, the base digest, the stage keys and the
// file names. An error in selection, loading, checking or the keys ends it, while a digest that is
// not found only leaves keys empty. An empty variant name stands for the recipe without a variant.
base::Result<PlannedImage> planOne(const RecipeChoice& choice, const std::string& recipePath, const std::string& variant,
                                   const std::string& epoch) {
  OAK_ASSIGN(const recipe::Selection selection, selectionOf(choice, variant));
  auto loaded = recipe::loadRecipe(recipePath, selection);
  if (!loaded) return base::failWrap(loaded.error(), "failed to load recipe");
  auto checked = builder::checkRecipe(std::move(*loaded), printWarning);
  if (!checked) return base::failWrap(checked.error(), "recipe validation failed");
  PlannedImage image{.variant = variant, .recipe = checked->recipe(), .base = {}, .keys = {}, .files = {}};
  image.base = baseDigestOf(image.recipe.baseImage, image.recipe);
  if (!image.base.digest.empty()) {
    auto keys = cache::stageKeys(image.recipe, &builder::findStageType, image.base.digest, epoch);
    if (!keys) return base::failWrap(keys.error(), "failed to compute cache keys");
    image.keys = std::move(*keys);
  }
  // The names derive from the raw image's: a recipe called minimal starts from minimal.img, which
  // formatPath turns into the name for the format.
  const std::string raw = image.recipe.name + ".img";
  for (const auto& format : image.recipe.output.formats) {
    const std::string file = base::baseName(disk::formatPath(raw, format));
    // A format listed twice gives one file: qcow2, raw, qcow2 leaves two entries.
    if (std::none_of(image.files.begin(), image.files.end(), [&](const auto& f) { return f.first == format; }))
      image.files.emplace_back(format, file);
  }
  return image;
}

// An unknown base digest is written as an empty base_digest plus a base_digest_error, so a reader
// can tell the case without parsing text. index counts from 1, and id is left out when the stage
// has none.
json toJson(const PlannedImage& image) {
  json stages = json::array();
  for (size_t i = 0; i < image.recipe.stages.size(); ++i) {
    json stage = {{"index", i + 1}, {"type", image.recipe.stages[i].type}};
    if (!image.recipe.stages[i].id.empty()) stage["id"] = image.recipe.stages[i].id;
    // Past the cacheable prefix a stage always runs: it has no key.
    stage["cache_key"] = i < image.keys.size() ? json(image.keys[i]) : json(nullptr);
    stages.push_back(std::move(stage));
  }
  json files = json::array();
  for (const auto& [format, file] : image.files) files.push_back({{"format", format}, {"file", file}});
  json out = {{"variant", image.variant},
              {"name", image.recipe.name},
              {"architecture", std::string(recipe::factsOf(recipe::architectureOf(image.recipe)).name)},
              {"base_image", image.recipe.baseImage},
              {"base_digest", image.base.digest},
              {"base_digest_source", image.base.source},
              {"formats", image.recipe.output.formats},
              {"outputs", std::move(files)},
              {"stages", std::move(stages)}};
  if (!image.base.why.empty()) out["base_digest_error"] = image.base.why;
  return out;
}

// Keys are cut to their first 16 characters for reading; the JSON form has them whole. With three
// stages and two keys, stages 1 and 2 show a key and stage 3 "(always runs)".
std::string toText(const PlannedImage& image) {
  std::string text = fmt::format("🖼️  {} ({}{})\n", image.recipe.name,
                                 recipe::factsOf(recipe::architectureOf(image.recipe)).name,
                                 image.variant.empty() ? "" : ", variant " + image.variant);
  std::vector<std::string> files;
  for (const auto& [format, file] : image.files) files.push_back(file);
  text += fmt::format("   Outputs: {}\n", base::join(files, ", "));
  if (image.base.digest.empty())
    text += fmt::format("   Base: {} (digest unknown without a pull: {}; no keys)\n", image.recipe.baseImage, image.base.why);
  else
    text += fmt::format("   Base: {} ({}, {})\n", image.recipe.baseImage, image.base.digest, image.base.source);
  for (size_t i = 0; i < image.recipe.stages.size(); ++i)
    text += fmt::format("   {}. {:<12} {}\n", i + 1, image.recipe.stages[i].type,
                        i < image.keys.size() ? image.keys[i].substr(0, 16) : std::string("(always runs)"));
  return text;
}

// Plans the variants named on the command line, else those the recipe declares, else the recipe
// itself once under an empty name. Two declared variants and no --variant thus give two images. An
// error is prefixed with the variant's name only when there is one.
base::Status runPlan(const RecipeChoice& choice, bool jsonOutput, const std::string& recipePath) {
  OAK_ASSIGN(const std::vector<std::string> names, recipe::loadVariantNames(recipePath));
  std::vector<std::string> chosen = choice.variants.empty() ? names : choice.variants;
  if (chosen.empty()) chosen.push_back("");
  const std::string epoch = base::RunHost::fromEnvironment().sourceDateEpoch;
  std::vector<PlannedImage> images;
  // All images are planned before the first is printed: if the second of three variants fails, no
  // part of a plan comes out.
  for (const auto& variant : chosen) {
    auto image = planOne(choice, recipePath, variant, epoch);
    if (!image) return variant.empty() ? std::unexpected(image.error()) : base::failWrap(image.error(), "variant " + variant);
    images.push_back(std::move(*image));
  }
  if (jsonOutput) {
    json doc = {{"recipe", recipePath}, {"images", json::array()}, {"variants", json::array()}};
    for (const auto& image : images) {
      doc["images"].push_back(toJson(image));
      // The empty name of a recipe without variants stays out, so this list is then empty while
      // images has one entry.
      if (!image.variant.empty()) doc["variants"].push_back(image.variant);
    }
    // With the replace handler a string that is not valid UTF-8 gets substitute characters, where
    // the default would throw.
    writeOut(escapeForHtml(doc.dump(2, ' ', false, json::error_handler_t::replace)) + "\n");
    return {};
  }
  std::string text;
  for (const auto& image : images) text += toText(image);
  writeOut(text);
  return {};
}

}  // namespace

// The option holds the raw pointer to the flag, and run holds a copy of the shared one, which
// keeps the flag alive after this function returns. choice is held by reference instead and must
// outlive the command.
CommandDef planCmd(RecipeChoice& choice) {
  auto json = std::make_shared<bool>(false);
  return CommandDef{
      .name = "plan",
      .use = "plan [RECIPE_PATH]",
      .shortHelp = "List the images of a recipe and their stages' cache keys",
      .longHelp = "List the images a recipe makes (each variant, its architecture, formats and output names)\n"
                  "and each stage's cache key, without pulling or building. The keys hang on the base\n"
                  "image's digest: the local image's, else the registry's manifest digest (read with skopeo,\n"
                  "no layers); when neither is known the plan says so and lists no keys.\n\n"
                  "Examples:\n"
                  "  oakrune plan recipes/fleet.yml\n"
                  "  oakrune plan --json recipes/fleet.yml | jq -c '[.variants[]]'  # a CI matrix",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"json", "j", "Print the plan as one JSON document", json.get(), nullptr, ""},
                  {"set", "", "Give the recipe variable NAME the value VALUE (repeatable)", nullptr, nullptr,
                   "NAME=VALUE", &choice.sets},
                  {"variant", "", "Plan only the variant NAME (repeatable)", nullptr, nullptr, "NAME", &choice.variants}},
      .run = [&choice, json](const std::vector<std::string>& args) { return runPlan(choice, *json, args.front()); },
      // A recipe that does not load is the answer, not a misuse of the command.
      .usageOnFailure = false};
}

}  // namespace oak::cli
