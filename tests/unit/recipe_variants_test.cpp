// Variables and variants, merged on the YAML before the recipe is read: the rules as
// tables of recipes and what they read as, and every error with the place it names.
#include <gtest/gtest.h>

#include "recipe/expand.h"
#include "recipe/recipe.h"
#include "recipe/value.h"

using oak::recipe::parseRecipe;
using oak::recipe::Recipe;
using oak::recipe::Selection;

namespace {

const std::string kBase = R"(name: box
base-image: ${IMAGE}
variables:
  IMAGE: img:1
  ZONE: UTC
  EMPTY: ""
stages:
  - id: tz
    type: timezone
    options:
      timezone: ${ZONE}
  - type: apt
    options:
      packages: [a, "${ZONE}-b"]
output:
  formats: [raw]
  size: 2G
)";

// An empty variant name selects the base recipe itself, so tests about variables alone pass ""
// here and give just their settings.
Selection choose(std::string variant, std::vector<std::pair<std::string, std::string>> sets = {}) {
  return Selection{.sets = std::move(sets), .variant = std::move(variant)};
}

std::string option(const Recipe& r, size_t stage, const std::string& key) {
  const auto& options = r.stages.at(stage).options;
  auto it = options.find(key);
  if (it == options.end()) return "<none>";
  if (auto s = it->second.asString()) return *s;
  return oak::recipe::formatValue(it->second);
}

}  // namespace

// The fixed stage holds three uses of one variable: twice inside a value, once as a key, and once
// after a doubled dollar sign. Only the first is replaced, whatever value A ends up with.
TEST(RecipeVariables, ReplaceInTextValuesOnly) {
  struct Case {
    std::string yamlTail;  // appended to a recipe whose only stage is `t` with options from here
    std::vector<std::pair<std::string, std::string>> sets;
    std::string key, want;
  } cases[] = {
      {"variables: {A: x}\n", {}, "o", "x-x"},
      {"variables: {A: x}\n", {{"A", "y"}}, "o", "y-y"},
      // A value is taken as written: a "${" in it is no reference.
      {"variables: {A: x}\n", {{"A", "${B}"}}, "o", "${B}-${B}"},
      // Declared without a default, given on the command line.
      {"variables: {A: ~}\n", {{"A", "z"}}, "o", "z-z"},
  };
  for (const auto& c : cases) {
    // The tail goes after the stages, so A is declared below its use. That parses because
    // variables are collected before values are replaced, so the order of top-level keys does not
    // matter.
    const std::string yaml = "name: r\nbase-image: b\nstages:\n  - type: t\n    options:\n      o: ${A}-${A}\n"
                             "      ${A}: keys stay\n      lit: $${A}\n" + c.yamlTail;
    auto r = parseRecipe(yaml, choose("", c.sets));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(option(*r, 0, c.key), c.want) << c.yamlTail;
    EXPECT_EQ(option(*r, 0, "${A}"), "keys stay");
    // The doubled dollar is the escape: "$${A}" loses one dollar and keeps the rest as text, even
    // though A has a value.
    EXPECT_EQ(option(*r, 0, "lit"), "${A}");
  }
}

// Both variables are declared as quoted texts, yet the type of the result depends on how the place
// of use is written. A plain ${N} becomes the number 8 and a plain ${F} a boolean, while the
// quoted "${N}" stays the text "8".
TEST(RecipeVariables, ReplacedPlainValuesReadAsYamlReadsThem) {
  const std::string yaml = "name: r\nbase-image: b\nvariables: {N: \"8\", F: \"true\"}\nstages:\n  - type: t\n"
                           "    options:\n      n: ${N}\n      q: \"${N}\"\n      f: ${F}\n";
  auto r = parseRecipe(yaml, {});
  ASSERT_TRUE(r) << r.error().message();
  const auto& options = r->stages[0].options;
  // The three types are asserted together first, because the lines below dereference the results
  // and an empty one must stop the test here.
  ASSERT_TRUE(options.at("n").asInt() && options.at("q").asString() && options.at("f").asBool());
  EXPECT_EQ(*options.at("n").asInt(), 8);
  EXPECT_EQ(*options.at("q").asString(), "8");
  EXPECT_TRUE(*options.at("f").asBool());
  // The recipe also keeps the variables it was read with, as texts and ordered by name: N is
  // declared before F but comes after it here.
  EXPECT_EQ(r->variables, (std::vector<std::pair<std::string, std::string>>{{"F", "true"}, {"N", "8"}}));
}

TEST(RecipeVariables, ErrorsNameThePlace) {
  struct Case {
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string error;
  } cases[] = {
      {"name: r\nbase-image: b\nstages:\n  - type: t\n    options:\n      o: ${NOPE}\n", {},
       "yaml: line 6: stages[0].options.o: unknown variable \"NOPE\""},
      {"name: r\nbase-image: b\nstages:\n  - type: t\n    options:\n      o: [x, \"a${B\"]\n", {},
       "yaml: line 6: stages[0].options.o[1]: \"${\" without its closing \"}\""},
      {"name: r\nbase-image: b\nstages:\n  - type: t\n    options:\n      o: ${a-b}\n", {},
       "yaml: line 6: stages[0].options.o: \"${a-b}\" is not a variable name"},
      {"name: r\nvariables: {A: ~}\nbase-image: ${A}\nstages: [{type: t}]\n", {},
       "yaml: line 3: base-image: variable \"A\" has no value (give --set A=VALUE)"},
      {"name: r\nvariables:\n  A: {x: 1}\nbase-image: b\nstages: [{type: t}]\n", {},
       "yaml: line 3: variables.A: expected a text, got a mapping"},
      {"name: r\nvariables: [A]\nbase-image: b\nstages: [{type: t}]\n", {},
       "yaml: line 2: variables: expected a mapping, got a list"},
      {"name: r\nvariables: {1x: y}\nbase-image: b\nstages: [{type: t}]\n", {},
       "yaml: line 2: variables: \"1x\" is not a variable name (letters, digits and _)"},
      {"name: r\nbase-image: b\nstages: [{type: t}]\n", {{"TYPO", "1"}},
       "--set TYPO: the recipe has no variable TYPO (declare it under variables:)"},
      {"name: r\nbase-image: b\nstages:\n  - {id: x, type: t}\n  - {id: x, type: u}\n", {},
       "yaml: line 5: stages[1].id: id \"x\" is given to two stages"},
  };
  for (const auto& c : cases) {
    auto r = parseRecipe(c.yaml, choose("", c.sets));
    ASSERT_FALSE(r) << c.yaml;
    // The whole message is compared, and the prefix is shared by YAML errors and the --set error
    // alike, since both come out of parseRecipe.
    EXPECT_EQ(r.error().message(), "failed to parse recipe YAML: " + c.error) << c.yaml;
  }
  // parseSetting sees one setting and no recipe, so its messages lack the recipe prefix. It checks
  // the shape and the name only; whether the recipe declares that name is found out later by
  // parseRecipe, as the TYPO case above shows.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"A", "--set A: expected NAME=VALUE"},
           {"=x", "--set =x: \"\" is not a variable name (letters, digits and _)"},
           {"A B=x", "--set A B=x: \"A B\" is not a variable name (letters, digits and _)"}}) {
    auto parsed = oak::recipe::parseSetting(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), error);
  }
  // The split is at the first "=", so the name is A and later equals signs and spaces belong to
  // the value.
  auto spaced = oak::recipe::parseSetting("A=x=y z");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->second, "x=y z");
}

// Aliases share one node: it is replaced once, so a "$${" in it stays a literal.
TEST(RecipeVariables, AnAliasedValueIsReplacedOnce) {
  // The second stage's options are the first stage's node. One pass turns "${A} $${A}" into "x
  // ${A}"; a second pass over the same node would find a fresh reference in that result and give
  // "x x".
  const std::string yaml = "name: r\nbase-image: b\nvariables: {A: x}\nstages:\n"
                           "  - type: t\n    options: &o\n      v: ${A} $${A}\n  - type: u\n    options: *o\n";
  auto r = parseRecipe(yaml, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(option(*r, 0, "v"), "x ${A}");
  EXPECT_EQ(option(*r, 1, "v"), "x ${A}");
}

// A mapping is merged key by key: "scalars" sets output.formats and still has the base's size 2G.
// A plain list such as formats is replaced whole. The stages list follows its own rule: an entry
// with an id and no type changes the options of that base stage, and an entry with a type is added
// after the base stages.
TEST(RecipeVariants, MergeRules) {
  const std::string variants = R"(variants:
  plain: {}
  scalars:
    description: other
    architecture: arm64
    variables: {ZONE: Europe/Berlin}
    output: {formats: [qcow2, vhd]}
  stages:
    stages:
      - id: tz
        options: {timezone: Asia/Tokyo}
      - type: extra
        id: more
        options:
          x: ${ZONE}
)";
  struct Case {
    std::string variant, name, description, architecture, formats, size, stages, zone;
  } cases[] = {
      {"", "box", "", "", "[raw]", "2G", "timezone apt", "UTC"},
      {"plain", "box-plain", "", "", "[raw]", "2G", "timezone apt", "UTC"},
      {"scalars", "box-scalars", "other", "arm64", "[qcow2 vhd]", "2G", "timezone apt", "Europe/Berlin"},
      {"stages", "box-stages", "", "", "[raw]", "2G", "timezone apt extra", "Asia/Tokyo"},
  };
  for (const auto& c : cases) {
    auto r = parseRecipe(kBase + variants, choose(c.variant));
    ASSERT_TRUE(r) << c.variant << ": " << r.error().message();
    // The chosen variant's name is appended to the recipe's with a dash, so box with plain gives
    // box-plain; without a variant the name stays box.
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->variant, c.variant);
    EXPECT_EQ(r->description, c.description) << c.variant;
    EXPECT_EQ(r->architecture, c.architecture) << c.variant;
    EXPECT_EQ(r->baseImage, "img:1");
    // The formats are wrapped in a list value so that formatValue gives one text, which also pins
    // their order.
    EXPECT_EQ(oak::recipe::formatValue(oak::recipe::Value(oak::recipe::List(r->output.formats.begin(), r->output.formats.end()))),
              c.formats)
        << c.variant;
    EXPECT_EQ(r->output.size, c.size);
    std::string types;
    for (const auto& s : r->stages) types += (types.empty() ? "" : " ") + s.type;
    EXPECT_EQ(types, c.stages) << c.variant;
    // Two routes lead to a changed zone. "scalars" changes the variable ZONE, which reaches both
    // base stages; "stages" overrides the tz stage's option directly, so the packages checked next
    // still read UTC.
    EXPECT_EQ(option(*r, 0, "timezone"), c.zone) << c.variant;
    // The base stage's own variable is replaced with the variant's values.
    EXPECT_EQ(option(*r, 1, "packages"), c.variant == "scalars" ? "[a Europe/Berlin-b]" : "[a UTC-b]") << c.variant;
  }
  auto stages = parseRecipe(kBase + variants, choose("stages"));
  ASSERT_TRUE(stages);
  EXPECT_EQ(stages->stages[2].id, "more");
  // A stage added by a variant may use the base's variables: this variant sets no ZONE, so the
  // base's UTC is filled in.
  EXPECT_EQ(option(*stages, 2, "x"), "UTC");
}

// Paths start at the variant, not at the merged recipe, so they lead to the text to edit. A
// variant's name is checked even when no variant is chosen, as "a/b" shows, but the contents of
// one not chosen are not: "tests: text" passes.
TEST(RecipeVariants, ErrorsNameThePlace) {
  struct Case {
    std::string variants, variant, error;
  } cases[] = {
      {"variants:\n  a:\n    stages:\n      - id: nope\n        options: {}\n", "a",
       "yaml: line 21: variants.a.stages[0]: no base stage has id \"nope\""},
      {"variants:\n  a:\n    stages:\n      - options: {}\n", "a",
       "yaml: line 21: variants.a.stages[0]: give type: to add a stage, or id: and options: to change a base "
       "stage's options"},
      {"variants:\n  a:\n    stages:\n      - {id: tz, options: {}, name: x}\n", "a",
       "yaml: line 21: variants.a.stages[0]: \"name\" cannot change a base stage (only its options)"},
      {"variants:\n  a:\n    stages:\n      - {id: tz, type: t}\n", "a",
       "yaml: line 21: variants.a.stages[0]: id \"tz\" is already a base stage's (an entry with type: adds a stage)"},
      {"variants:\n  a:\n    stages: {id: tz}\n", "a",
       "yaml: line 20: variants.a.stages: expected a list of stages, got a mapping"},
      {"variants:\n  a:\n    output: [qcow2]\n", "a", "yaml: line 20: variants.a.output: expected a mapping, got a list"},
      {"variants:\n  a:\n    tests: text\n", "", ""},
      {"variants:\n  a:\n    variants: {b: {}}\n", "a", "yaml: line 20: variants.a.variants: a variant cannot have variants"},
      {"variants:\n  a: [x]\n", "a", "yaml: line 19: variants.a: expected a mapping, got a list"},
      {"variants:\n  a: {}\n", "b", "unknown variant \"b\" (the recipe has a)"},
      {"", "a", "unknown variant \"a\": the recipe has no variants"},
      {"variants:\n  a/b: {}\n", "", "yaml: line 19: variants: \"a/b\" is not a variant name (letters, digits, '.', '_' and '-')"},
      {"variants: [a]\n", "", "yaml: line 18: variants: expected a mapping, got a list"},
  };
  for (const auto& c : cases) {
    auto r = parseRecipe(kBase + c.variants, choose(c.variant));
    // An empty expected error marks a recipe that must parse.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.variants << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r) << c.variants;
    EXPECT_EQ(r.error().message(), "failed to parse recipe YAML: " + c.error) << c.variants;
  }
  // A variant cannot turn a mapping into a text: the base's output stays a mapping.
  auto turned = parseRecipe(kBase + "variants:\n  a:\n    stages: []\n    output: ~\n    base-image: {x: 1}\n", choose("a"));
  ASSERT_FALSE(turned);
  EXPECT_EQ(turned.error().message(),
            "failed to parse recipe YAML: yaml: line 22: variants.a.base-image: would turn a text into a mapping");
}
