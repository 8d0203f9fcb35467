#pragma once
// A recipe that passed every check: the build and everything below it take only this,
// so no step checks a recipe again or runs one that was never checked.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "recipe/recipe.h"
#include "recipe/test_options.h"
#include "recipe/validate.h"

namespace oak::recipe {

// Told each warning as the check finds it, so a caller shows them even for a recipe
// the check then refuses.
using WarningSink = std::function<void(const std::string& warning)>;

class CheckedRecipe {
 public:
  const Recipe& recipe() const { return recipe_; }
  const Recipe* operator->() const { return &recipe_; }
  // Likely typos the check found: the recipe builds, the user is told.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The tests section, read: what `oakrune test` runs in the booted image.
  const std::vector<GuestTest>& tests() const { return tests_; }

 private:
  friend base::Result<CheckedRecipe> check(Recipe recipe, const StageLookup& stages, const WarningSink& warn);
  CheckedRecipe(Recipe recipe, std::vector<std::string> warnings, std::vector<GuestTest> tests)
      : recipe_(std::move(recipe)), warnings_(std::move(warnings)), tests_(std::move(tests)) {}
  Recipe recipe_;
  std::vector<std::string> warnings_;
  std::vector<GuestTest> tests_;
};

// Every check of a recipe, by the stage types' rules: the checked recipe, or the first
// missing part ("recipe name is required") or else every problem in one error. Stages
// are numbered from 1, as the build logs them.
base::Result<CheckedRecipe> check(Recipe recipe, const StageLookup& stages, const WarningSink& warn = {});

}  // namespace oak::recipe
