#include "recipe/checked_recipe.h"

namespace oak::recipe {

base::Result<CheckedRecipe> check(Recipe recipe, const StageLookup& stages) {
  OAK_TRY_WRAP(recipe.validate(), "recipe validation failed");
  Findings findings = checkRecipe(recipe, stages);
  OAK_TRY_WRAP(problemsAsError(findings), "recipe validation failed");
  return CheckedRecipe(std::move(recipe), std::move(findings.warnings));
}

}  // namespace oak::recipe
