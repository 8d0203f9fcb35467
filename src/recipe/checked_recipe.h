#pragma once
// A recipe that passed every check: the build and everything below it take only this,
// so no step checks a recipe again or runs one that was never checked.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "recipe/recipe.h"
#include "recipe/validate.h"

namespace oak::recipe {

class CheckedRecipe {
 public:
  const Recipe& recipe() const { return recipe_; }
  const Recipe* operator->() const { return &recipe_; }
  // Likely typos the check found: the recipe builds, the user is told.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend base::Result<CheckedRecipe> check(Recipe recipe, const StageLookup& stages);
  CheckedRecipe(Recipe recipe, std::vector<std::string> warnings)
      : recipe_(std::move(recipe)), warnings_(std::move(warnings)) {}
  Recipe recipe_;
  std::vector<std::string> warnings_;
};

// Every check of a recipe, by the stage types' rules: the checked recipe, or every
// problem in one error.
base::Result<CheckedRecipe> check(Recipe recipe, const StageLookup& stages);

}  // namespace oak::recipe
