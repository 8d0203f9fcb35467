/*
 * Edits a parsed YAML tree in place until it is one plain recipe. expandRoot merges the chosen
 * variant, drops the variants section, checks stage ids, gathers variable values with the --set
 * ones on top, drops the variables section and lets Substitution walk what is left. The order
 * matters: variables are gathered after the merge so that a variant can declare or change them,
 * and both sections are gone before the walk. YAML::Node is a handle to shared data, so writes
 * through copies of a node reach the caller's tree.
 */
#include "recipe/expand.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"

namespace oak::recipe {
namespace {

using base::Result;
using base::Status;

// The same bounds as the reading of the values: a small file of aliases stays small here.
constexpr size_t kMaxNodes = 100'000;
constexpr int kMaxDepth = 256;

std::string at(const YAML::Node& node, const std::string& path) {
  const auto mark = node.Mark();
  if (mark.line < 0) return fmt::format("yaml: {}", path);
  return fmt::format("yaml: line {}: {}", mark.line + 1, path);
}

std::string mark(const YAML::Node& node) {
  const auto m = node.Mark();
  return m.line < 0 ? std::string("yaml") : fmt::format("yaml: line {}", m.line + 1);
}

std::string kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Null: return "null";
    default: return "a text";
  }
}

// The bool test must come first: a failed lookup on a const node gives an invalid node, and
// IsNull() throws on that. An explicit null counts as absent.
bool present(const YAML::Node& node) { return node && !node.IsNull(); }

// A digit may not come first: A1 and _x pass, 1A and the empty name do not.
bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Variant names become part of file names: letters, digits, '.', '_' and '-' only.
bool isVariantName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// Applies the variant's entries in order: one with type: is appended, one without it finds a stage
// by id and replaces its options. An error can leave root half merged, so the tree must be given
// up then.
Status mergeStages(YAML::Node& root, const YAML::Node& entries, const std::string& path) {
  if (!entries.IsSequence())
    return base::failf("{}: expected a list of stages, got {}", at(entries, path), kindOf(entries));
  YAML::Node stages = root["stages"];
  // Maps an id to the stage's own node, not to a copy of its content. emplace keeps the first of
  // two stages with one id; expandRoot refuses such a recipe after the merge.
  std::map<std::string, YAML::Node> byId;
  if (stages.IsSequence())
    for (YAML::Node stage : stages)
      if (stage.IsMap() && present(stage["id"]) && stage["id"].IsScalar()) byId.emplace(stage["id"].Scalar(), stage);
  size_t index = 0;
  for (const YAML::Node& entry : entries) {
    const std::string here = fmt::format("{}[{}]", path, index++);
    if (!entry.IsMap()) return base::failf("{}: expected a stage mapping, got {}", at(entry, here), kindOf(entry));
    const YAML::Node id = entry["id"];
    if (present(id) && !id.IsScalar()) return base::failf("{}.id: expected a text, got {}", at(id, here), kindOf(id));
    if (present(entry["type"])) {
      if (present(id) && byId.contains(id.Scalar()))
        return base::failf("{}: id \"{}\" is already a base stage's (an entry with type: adds a stage)",
                           at(entry, here), id.Scalar());
      stages.push_back(entry);
      // A later entry in the same list can now change this stage by its id, and cannot add another
      // stage with that id.
      if (present(id)) byId.emplace(id.Scalar(), entry);
      continue;
    }
    if (!present(id))
      return base::failf("{}: give type: to add a stage, or id: and options: to change a base stage's options",
                         at(entry, here));
    for (const auto& field : entry)
      if (const std::string key = field.first.Scalar(); key != "id" && key != "options")
        return base::failf("{}: \"{}\" cannot change a base stage (only its options)", at(entry, here), key);
    auto found = byId.find(id.Scalar());
    if (found == byId.end()) return base::failf("{}: no base stage has id \"{}\"", at(entry, here), id.Scalar());
    // The options are replaced as a whole, not key by key: base {a: 1, b: 2} and entry {b: 3}
    // leave {b: 3}.
    found->second["options"] = entry["options"];
  }
  return {};
}

// Keys of `from` replace those of the mapping `root[key]`.
Status mergeMapping(YAML::Node& root, const std::string& key, const YAML::Node& from, const std::string& path) {
  if (!from.IsMap()) return base::failf("{}: expected a mapping, got {}", at(from, path), kindOf(from));
  YAML::Node target = root[key];
  if (!present(target)) {
    root[key] = from;
    return {};
  }
  if (!target.IsMap()) return base::failf("{}: expected a mapping, got {}", at(target, key), kindOf(target));
  // Only one level is merged: a list or mapping inside, such as output.partitions, is replaced
  // whole.
  for (const auto& field : from) target[field.first.Scalar()] = field.second;
  return {};
}

// Stages merge by id, output and variables key by key; another key's value replaces the base's. An
// empty variant changes nothing, so a variant may exist by name alone.
Status mergeVariant(YAML::Node& root, const YAML::Node& variant, const std::string& path) {
  if (!present(variant)) return {};
  if (!variant.IsMap()) return base::failf("{}: expected a mapping, got {}", at(variant, path), kindOf(variant));
  for (const auto& field : variant) {
    if (!field.first.IsScalar()) return base::failf("{}: expected text keys", at(field.first, path));
    const std::string key = field.first.Scalar();
    const std::string here = path + "." + key;
    const YAML::Node& value = field.second;
    if (key == "variants") return base::failf("{}: a variant cannot have variants", at(value, here));
    if (key == "stages") {
      if (present(value)) OAK_TRY(mergeStages(root, value, here));
    } else if (key == "output" || key == "variables") {
      if (present(value)) OAK_TRY(mergeMapping(root, key, value, here));
    } else {
      const YAML::Node base = root[key];
      // Only mapping against non-mapping is compared. A list in place of a text passes here and is
      // left to toRecipe; null over a text passes too and later reads as empty.
      if (present(base) && base.IsMap() != value.IsMap())
        return base::failf("{}: would turn {} into {}", at(value, here), kindOf(base), kindOf(value));
      root[key] = value;
    }
  }
  return {};
}

// Replaces references in the text values of one tree. values and required belong to the caller and
// must outlive it; done and nodes add up over the walk, so an instance serves a single tree.
struct Substitution {
  const std::map<std::string, std::string>& values;
  // Declared without a default: an error only where the recipe uses one unset.
  const std::set<std::string>& required;
  // Aliases share one node: each is replaced once, so "$${" cannot become a reference later.
  std::set<std::size_t> done{};
  size_t nodes = 0;

  // Copies text from left to right; what a reference puts in is not scanned again, so a value
  // holding "${B}" stays as it is. With X=1, "a$${X}-${X}" gives "a${X}-1". A '$' that starts
  // neither form is copied.
  Result<std::string> replace(const std::string& text, const YAML::Node& node, const std::string& path) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      // Must be tested first: the branches below would copy the first '$' and then read the rest
      // as a reference.
      if (text.compare(i, 3, "$${") == 0) {
        out += "${";
        i += 3;
        continue;
      }
      if (text.compare(i, 2, "${") != 0) {
        out += text[i++];
        continue;
      }
      const size_t close = text.find('}', i + 2);
      if (close == std::string::npos) return base::failf("{}: \"${{\" without its closing \"}}\"", at(node, path));
      const std::string name = text.substr(i + 2, close - i - 2);
      if (!isVariableName(name)) return base::failf("{}: \"${{{}}}\" is not a variable name", at(node, path), name);
      auto found = values.find(name);
      if (found == values.end() && required.contains(name))
        return base::failf("{}: variable \"{}\" has no value (give --set {}=VALUE)", at(node, path), name, name);
      if (found == values.end()) return base::failf("{}: unknown variable \"{}\"", at(node, path), name);
      out += found->second;
      i = close + 1;
    }
    return out;
  }

  Status walk(YAML::Node node, const std::string& path, int depth) {
    // Worded as the reading of the values words them: a file fails alike either way.
    if (depth > kMaxDepth) return base::failf("{}: values nested more than {} levels deep", mark(node), kMaxDepth);
    // Counted before the alias check, so each visit to an alias costs one, but the values below it
    // are not counted again. Budget in load.cpp counts those in full.
    if (++nodes > kMaxNodes)
      return base::failf("{}: recipe expands to more than {} values (aliases of aliases?)", mark(node), kMaxNodes);
    // A node is known by its position in the text; one without a position is walked at each visit.
    // This also ends the walk of a node that contains itself.
    if (const auto mark = node.Mark(); mark.pos >= 0 && !done.insert(static_cast<std::size_t>(mark.pos)).second) return {};
    if (node.IsScalar()) {
      if (node.Scalar().find('$') == std::string::npos) return {};
      OAK_ASSIGN(std::string text, replace(node.Scalar(), node, path));
      // The tag stays: a plain value still reads as YAML reads plain values ("true", "8").
      node = text;
      return {};
    }
    if (node.IsSequence()) {
      size_t index = 0;
      for (YAML::Node item : node) OAK_TRY(walk(item, fmt::format("{}[{}]", path, index++), depth + 1));
    } else if (node.IsMap()) {
      for (auto field : node) {
        const std::string key = field.first.IsScalar() ? field.first.Scalar() : "?";
        // Only the value is walked, so a reference in a key stays as written. The root's path is
        // empty, which gives "output" rather than ".output".
        OAK_TRY(walk(field.second, path.empty() ? key : path + "." + key, depth + 1));
      }
    }
    return {};
  }
};

}  // namespace

Result<std::pair<std::string, std::string>> parseSetting(std::string_view text) {
  // The first '=' splits, so A=b=c gives A the value b=c. A= gives an empty text, which counts as
  // a value.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return base::failf("--set {}: expected NAME=VALUE", text);
  std::string name(text.substr(0, eq));
  if (!isVariableName(name))
    return base::failf("--set {}: \"{}\" is not a variable name (letters, digits and _)", text, name);
  return std::pair{std::move(name), std::string(text.substr(eq + 1))};
}

Result<std::vector<std::string>> variantNames(const YAML::Node& root) {
  std::vector<std::string> names;
  if (!root.IsMap()) return names;
  const YAML::Node variants = root["variants"];
  if (!present(variants)) return names;
  if (!variants.IsMap()) return base::failf("{}: expected a mapping, got {}", at(variants, "variants"), kindOf(variants));
  for (const auto& field : variants) {
    const std::string name = field.first.IsScalar() ? field.first.Scalar() : "";
    if (!isVariantName(name))
      return base::failf("{}: \"{}\" is not a variant name (letters, digits, '.', '_' and '-')",
                         at(field.first, "variants"), name);
    names.push_back(name);
  }
  return names;
}

Result<std::vector<std::pair<std::string, std::string>>> expandRoot(YAML::Node& root, const Selection& selection) {
  std::vector<std::pair<std::string, std::string>> shown;
  // With nothing chosen, a null or wrongly shaped root passes and toRecipe deals with it; a choice
  // cannot be met and fails here.
  if (!root.IsMap()) {
    if (!selection.variant.empty()) return base::failf("unknown variant \"{}\": the recipe has no variants", selection.variant);
    if (!selection.sets.empty())
      return base::failf("--set {}: the recipe has no variable {}", selection.sets.front().first, selection.sets.front().first);
    return shown;
  }
  OAK_ASSIGN(const std::vector<std::string> names, variantNames(root));
  if (!selection.variant.empty()) {
    if (names.empty()) return base::failf("unknown variant \"{}\": the recipe has no variants", selection.variant);
    if (std::find(names.begin(), names.end(), selection.variant) == names.end())
      return base::failf("unknown variant \"{}\" (the recipe has {})", selection.variant, base::join(names, ", "));
    const YAML::Node variant = YAML::Node(root["variants"])[selection.variant];
    OAK_TRY(mergeVariant(root, variant, "variants." + selection.variant));
  }
  // Dropped before the walk: a variant that was not chosen may use a variable that only it
  // declares, which would fail as unknown.
  root.remove("variants");

  // Ids name base stages for variants; two stages with one id would make that a guess.
  if (const YAML::Node stages = root["stages"]; stages && stages.IsSequence()) {
    std::set<std::string> ids;
    size_t index = 0;
    for (const YAML::Node& stage : stages) {
      const std::string here = fmt::format("stages[{}].id", index++);
      if (!stage.IsMap() || !present(stage["id"])) continue;
      const YAML::Node id = stage["id"];
      if (!id.IsScalar()) return base::failf("{}: expected a text, got {}", at(id, here), kindOf(id));
      if (!ids.insert(id.Scalar()).second) return base::failf("{}: id \"{}\" is given to two stages", at(id, here), id.Scalar());
    }
  }

  std::map<std::string, std::string> values;
  std::set<std::string> required;
  if (const YAML::Node variables = root["variables"]; present(variables)) {
    if (!variables.IsMap())
      return base::failf("{}: expected a mapping, got {}", at(variables, "variables"), kindOf(variables));
    for (const auto& field : variables) {
      const std::string name = field.first.IsScalar() ? field.first.Scalar() : "";
      const std::string here = "variables." + name;
      if (!isVariableName(name))
        return base::failf("{}: \"{}\" is not a variable name (letters, digits and _)", at(field.first, "variables"), name);
      if (!field.second.IsNull() && !field.second.IsScalar())
        return base::failf("{}: expected a text, got {}", at(field.second, here), kindOf(field.second));
      // X: without a value makes X required, while X: "" gives it an empty default.
      if (field.second.IsNull())
        required.insert(name);
      else
        values[name] = field.second.Scalar();
    }
  }
  root.remove("variables");
  // Applied in the order given, so with A=1 and then A=2 the last one wins. The name may be
  // declared in the base or in the chosen variant.
  for (const auto& [name, value] : selection.sets) {
    if (!values.contains(name) && !required.contains(name))
      return base::failf("--set {}: the recipe has no variable {} (declare it under variables:)", name, name);
    values[name] = value;
    required.erase(name);
  }

  Substitution substitution{.values = values, .required = required};
  OAK_TRY(substitution.walk(root, "", 0));
  // A name still in required was not met by the walk, which would have failed, and it has no value
  // to show.
  for (const auto& [name, value] : values) shown.emplace_back(name, value);
  return shown;
}

}  // namespace oak::recipe
