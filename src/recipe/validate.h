#pragma once
// What validate and build check of a recipe before anything runs: the recipe name, the
// output fields, the stage types and every stage's options by that stage's rules. Each
// problem is one line: "stage N (TYPE): option OPT: expected a list of texts, got a text".

#include <functional>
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
};

// The kind of a value as option problems name it: "a text", "a boolean", "a number",
// "a list", "a mapping", or "nothing" for null.
std::string_view optionKindOf(const Value& value);

// One option a stage reads. `values`, when not empty, lists the texts allowed (for a
// list: per item).
struct OptionRule {
  std::string_view option;
  OptionKind kind;
  std::span<const std::string_view> values = {};
};

// A stage's own check of its options: the same reader its handler uses, each problem
// one line without the "stage N (TYPE): " prefix.
using OptionCheck = std::vector<std::string> (*)(const Options& options);

// What validate knows of one stage type. A key `options` does not list is a warning
// (a likely typo); a stage whose `options` is empty and that has a `check` leaves every
// key to the check (its reader refuses unknown keys itself).
struct StageRules {
  std::span<const OptionRule> options;
  OptionCheck check = nullptr;
};

// The rules of a stage type, or nullptr for a type the tool does not know.
using StageLookup = std::function<const StageRules*(std::string_view type)>;

struct Findings {
  std::vector<std::string> problems;  // the build would fail: refused before it starts
  std::vector<std::string> warnings;  // likely typos: unknown option keys
};
// An unknown stage type is a problem: the build refuses it before anything runs.
Findings checkRecipe(const Recipe& recipe, const StageLookup& stages);

// The problems as one error ("recipe has N problems:" and one per line), or none.
base::Status problemsAsError(const Findings& findings);

}  // namespace oak::recipe
