#pragma once
// What validate and build check of a recipe before anything runs: the recipe name, the
// output size, and the kind of every option of the stage types the tool knows. Each
// problem is one line: "stage N (TYPE): option OPT: expected a list of texts, got a text".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/recipe.h"

namespace oak::recipe {

enum class OptionKind {
  Text,
  Boolean,
  TextList,
  Mapping,
  Size,      // a text parseSize accepts, above zero
  FileName,  // a text usable as one file name (no '/', not "." or "..")
  Accounts,  // the users stage's "users" mapping, with the account rules
  CloudUser,  // the cloud-init stage's "default_user" mapping
};

// One known option. `stage` is a stage type, or kOutputSection for the recipe's own
// "output" fields. `values`, when not empty, lists the texts allowed (for a list: per item).
inline constexpr std::string_view kOutputSection = "output";
struct OptionRule {
  std::string_view stage;
  std::string_view option;
  OptionKind kind;
  std::span<const std::string_view> values = {};
};

// The table validate checks against.
std::span<const OptionRule> optionRules();

struct Findings {
  std::vector<std::string> problems;  // the build would fail: refused before it starts
  std::vector<std::string> warnings;  // likely typos: unknown option keys
};
Findings checkRecipe(const Recipe& recipe);

// The problems as one error ("recipe has N problems:" and one per line), or none.
base::Status problemsAsError(const Findings& findings);

}  // namespace oak::recipe
