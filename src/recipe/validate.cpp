/*
 * Checks a parsed recipe and gathers everything it finds as one-line messages instead of stopping
 * at the first. checkRecipe is the driver: it goes through the name, the output fields and then
 * the stages in order, and gets each stage type's rules from the lookup its caller passes in.
 * checkValue judges a single value against a single rule and returns bare messages, to which
 * checkRecipe adds the place ("output.size: ", "stage 2 (...): option ..."). problemsAsError then
 * folds the problems into one error. No state outlives a call.
 */
#include "recipe/validate.h"

#include "recipe/architecture.h"
#include "recipe/output_options.h"
#include "recipe/partitions.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/paths.h"
#include "recipe/size.h"

namespace oak::recipe {
namespace {

using K = OptionKind;

// The recipe's own "output" fields that share the stages' option kinds.
constexpr OptionRule kOutputRules[] = {
    {"formats", K::TextList},
    {"size", K::Size},
};

// The wording completes "expected ..., got ...", so each phrase carries its article as those of
// optionKindOf do.
std::string_view expected(OptionKind kind) {
  switch (kind) {
    case K::Text: return "a text";
    case K::Boolean: return "a boolean (true or false)";
    case K::TextList: return "a list of texts";
    case K::Mapping: return "a mapping";
    case K::Size: return "a size such as 5G";
    case K::FileName: return "a file name";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new kind is not handled above.
  return "";
}

// Linear search with an exact, case-sensitive match; the first rule wins if an option is listed
// twice. The pointer aims into the caller's rules and lives only as long as they do.
const OptionRule* findRule(std::span<const OptionRule> rules, std::string_view option) {
  for (const auto& rule : rules)
    if (rule.option == option) return &rule;
  return nullptr;
}

// Joins the values for a message: "a" and "b" give "a, b".
std::string allowedList(std::span<const std::string_view> values) {
  std::string out;
  for (auto v : values) out += (out.empty() ? "" : ", ") + std::string(v);
  return out;
}

// The problems of one value against its rule, each without the "where" prefix.
std::vector<std::string> checkValue(const OptionRule& rule, const Value& v) {
  if (v.isNull()) return {};  // absent in effect: the stage's default applies
  auto wrongKind = [&] { return std::vector<std::string>{fmt::format("expected {}, got {}", expected(rule.kind), optionKindOf(v))}; };
  // Gives the complaint, or nullopt when the text is acceptable. A rule without values accepts
  // every text.
  auto notAllowed = [&](const std::string& text) -> std::optional<std::string> {
    if (rule.values.empty()) return std::nullopt;
    for (auto allowed : rule.values)
      if (allowed == text) return std::nullopt;
    return fmt::format("\"{}\" is not one of {}", text, allowedList(rule.values));
  };
  switch (rule.kind) {
    case K::Text: {
      if (!v.asString()) return wrongKind();
      if (auto bad = notAllowed(*v.asString())) return {*bad};
      return {};
    }
    case K::Boolean:
      return v.asBool() ? std::vector<std::string>{} : wrongKind();
    // Problems are collected per item, so one bad item does not hide the next. An empty list
    // passes.
    case K::TextList: {
      const List* list = v.asList();
      if (!list) return wrongKind();
      std::vector<std::string> out;
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string* text = (*list)[i].asString();
        // A null item is refused here ("item 2: expected a text, got nothing"), although a null in
        // place of the whole list passes above.
        if (!text) {
          out.push_back(fmt::format("item {}: expected a text, got {}", i + 1, optionKindOf((*list)[i])));
        } else if (auto bad = notAllowed(*text)) {
          out.push_back(fmt::format("item {}: {}", i + 1, *bad));
        }
      }
      return out;
    }
    case K::Mapping:
      return v.asMap() ? std::vector<std::string>{} : wrongKind();
    case K::Size: {
      if (!v.asString()) return wrongKind();
      // An empty size counts as not given. checkRecipe relies on this when it passes output.size
      // on unconditionally.
      if (v.asString()->empty()) return {};
      auto bytes = parseSize(*v.asString());
      if (!bytes) return {fmt::format("{}", bytes.error().message())};
      // parseSize accepting the text is not enough: "0" may parse, but a size has to be above
      // zero.
      if (*bytes <= 0) return {fmt::format("size {} is not above zero", *v.asString())};
      return {};
    }
    case K::FileName:
      if (!v.asString()) return wrongKind();
      // As with sizes, an empty name means unset and passes; only a name that is given must be
      // usable as a single path component.
      if (!v.asString()->empty() && !base::isSafeFileName(*v.asString()))
        return {fmt::format("\"{}\" is not a plain file name", *v.asString())};
      return {};
  }
  return {};
}

// The signing needs something to sign: systemd-boot and the unified kernel images.
std::vector<std::string> checkSecureBoot(const OutputConfig& output) {
  // Without secure_boot there is nothing to require, whatever the boot mode is.
  if (!output.secureBoot.given || bootsUki(output)) return {};
  return {"output.secure_boot: needs output.boot: uki (it signs systemd-boot and the unified kernel images)"};
}

}  // namespace

// A value holds one alternative at a time, so the order of the tests does not matter. The last
// return covers maps by elimination: a new alternative in Value would be reported as "a mapping"
// until it gets its own line.
std::string_view optionKindOf(const Value& v) {
  if (v.isNull()) return "nothing";
  if (v.asString()) return "a text";
  if (v.asBool()) return "a boolean";
  if (v.asInt() || v.asFloat()) return "a number";
  if (v.asList()) return "a list";
  return "a mapping";
}

Findings checkRecipe(const Recipe& recipe, const StageLookup& stages) {
  Findings found;
  // The name becomes the image's file name.
  if (!recipe.name.empty() && !base::isSafeFileName(recipe.name))
    found.problems.push_back(fmt::format("name: \"{}\" is not a plain file name", recipe.name));

  // Wraps an output field as a Value so that it passes the same checkValue as a stage option. An
  // option missing from kOutputRules is skipped silently, so a field added below needs a rule
  // there too.
  auto checkOutput = [&](std::string_view option, const Value& value) {
    if (const OptionRule* rule = findRule(kOutputRules, option))
      for (const auto& p : checkValue(*rule, value)) found.problems.push_back(fmt::format("output.{}: {}", option, p));
  };
  // The "formats" rule lists no allowed values, so an unknown format gets through checkValue and
  // is caught by the isImageFormat loop instead.
  List formats;
  for (const auto& f : recipe.output.formats) formats.emplace_back(f);
  checkOutput("formats", Value(std::move(formats)));
  checkOutput("size", Value(recipe.output.size));
  for (const auto& f : recipe.output.formats)
    if (!isImageFormat(f))
      found.problems.push_back(
          fmt::format("output.formats: unknown format \"{}\" (use {})", f, imageFormatList()));
  // Azure takes only fixed disks of whole MiB; qemu-img would round the raw size.
  if (auto bytes = imageSizeBytes(recipe.output);
      bytes && *bytes % 1048576 != 0 &&
      std::find(recipe.output.formats.begin(), recipe.output.formats.end(), "vhd") != recipe.output.formats.end())
    found.problems.push_back(
        fmt::format("output.size: {} is not a whole number of MiB, which vhd needs", recipe.output.size));
  if (!parseBootMode(recipe.output.boot))
    found.problems.push_back(
        fmt::format("output.boot: unknown value \"{}\" (use hybrid, bios or uefi)", recipe.output.boot));
  for (auto& p : checkSecureBoot(recipe.output)) found.problems.push_back(std::move(p));
  for (auto& p : checkArchitecture(recipe)) found.problems.push_back(std::move(p));
  for (auto& p : readPartitions(recipe).problems) found.problems.push_back(std::move(p));

  for (size_t i = 0; i < recipe.stages.size(); ++i) {
    const Stage& stage = recipe.stages[i];
    // Stages are numbered from 1, as the build logs them.
    const std::string where = fmt::format("stage {} ({})", i + 1, stage.type);
    // A null result means the type is unknown. Without rules its options cannot be judged, so only
    // this stage is skipped and the later ones are still checked.
    const StageRules* rules = stages(stage.type);
    if (!rules) {
      found.problems.push_back(fmt::format("{}: unknown stage type: {}", where, stage.type));
      continue;
    }
    // Both conditions matter: with no options and no check, the stage takes no options at all, and
    // each key it is given must still get a warning.
    const bool checkOwnsKeys = rules->options.empty() && rules->check;
    // The conditional yields a temporary copy of the options (or an empty set), which the
    // range-for keeps alive for the whole loop.
    for (const auto& [option, value] : checkOwnsKeys ? Options{} : stage.options) {
      const OptionRule* rule = findRule(rules->options, option);
      if (!rule) {
        found.warnings.push_back(fmt::format("{}: unknown option {} (a typo?)", where, option));
        continue;
      }
      for (const auto& p : checkValue(*rule, value)) found.problems.push_back(fmt::format("{}: option {}: {}", where, option, p));
    }
    // The check runs even when options were already reported above, so it must cope with values of
    // the wrong kind.
    if (rules->check)
      for (const auto& p : rules->check(stage.options)) found.problems.push_back(fmt::format("{}: {}", where, p));
  }
  return found;
}

// Warnings are left out: a recipe that has only warnings gives success here, and the caller has to
// show them itself.
base::Status problemsAsError(const Findings& findings) {
  if (findings.problems.empty()) return {};
  std::string text = findings.problems.size() == 1 ? "recipe has 1 problem:"
                                                   : fmt::format("recipe has {} problems:", findings.problems.size());
  for (const auto& p : findings.problems) text += "\n  " + p;
  return base::fail(text);
}

}  // namespace oak::recipe
