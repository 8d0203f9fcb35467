#include "recipe/checked_recipe.h"

namespace oak::recipe {

namespace {

// The parts without which nothing else is worth checking; the first missing one is told.
base::Status requireParts(const Recipe& recipe) {
  if (recipe.name.empty()) return base::fail("recipe name is required");
  if (recipe.baseImage.empty()) return base::fail("base-image is required");
  if (recipe.stages.empty()) return base::fail("at least one stage is required");
  for (size_t i = 0; i < recipe.stages.size(); ++i)
    if (recipe.stages[i].type.empty()) return base::failf("stage {}: type is required", i + 1);
  if (recipe.output.formats.empty()) return base::fail("at least one output format is required");
  return {};
}

}  // namespace

base::Result<CheckedRecipe> check(Recipe recipe, const StageLookup& stages, const WarningSink& warn) {
  OAK_TRY(requireParts(recipe));
  Findings findings = checkRecipe(recipe, stages);
  if (warn)
    for (const auto& warning : findings.warnings) warn(warning);
  OAK_TRY(problemsAsError(findings));
  // The tests run after the build: a mistake in them fails before any work.
  OAK_ASSIGN(auto tests, readTests(recipe.tests));
  return CheckedRecipe(std::move(recipe), std::move(findings.warnings), std::move(tests));
}

}  // namespace oak::recipe
