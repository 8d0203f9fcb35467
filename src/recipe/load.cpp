/*
 * Turns YAML text into a Recipe. loadRecipe reads a bounded regular file and hands it to
 * parseRecipe, which loads the tree, applies the selection with expandRoot, converts the result
 * with toRecipe and then requires a name, a base image and a stage. Fixed fields are read as plain
 * texts or flags, while stage options and tests become typed Value trees; one node budget is
 * shared by the whole conversion. yaml-cpp throws on errors, so parseRecipe and loadVariantNames
 * catch them and give a Result instead.
 */
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/owners.h"
#include "base/strings.h"
#include "recipe/expand.h"
#include "recipe/recipe.h"
#include "recipe/output_options.h"

namespace oak::recipe {
namespace {

using base::Error;
using base::Result;

// yaml-cpp shares the node of an anchor between its aliases, so a small file can
// stand for a huge value: conversion counts every node it makes and stops early.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxNodes = 100'000;
// 4,194,304 bytes. The tooLarge message in readBounded spells the limit out, so change both
// together.
constexpr size_t kMaxFileBytes = 4u << 20;

std::string where(const YAML::Node& node);

// Counts nodes as they are converted, an alias anew at each use. Five levels of lists with ten
// entries each, written as aliases, stand for 1 + 10 + ... + 100,000 = 111,111 nodes, and
// conversion stops at node 100,001.
struct Budget {
  size_t nodes = 0;
  base::Status take(const YAML::Node& node) {
    if (++nodes > kMaxNodes)
      return base::failf("{}: recipe expands to more than {} values (aliases of aliases?)", where(node), kMaxNodes);
    return {};
  }
};

const std::string kStrTag = "tag:yaml.org,2002:str";

std::string where(const YAML::Node& node) {
  auto mark = node.Mark();
  if (mark.line < 0) return "yaml";
  return fmt::format("yaml: line {}", mark.line + 1);
}

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Null: return "null";
    default: return "a text";
  }
}

Error shapeError(const YAML::Node& node, std::string_view want) {
  return Error(fmt::format("{}: expected {}, got {}", where(node), want, kindName(node)));
}

// yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so a bare 8 can become a number while
// "8" stays a text.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

// Takes an optional sign, then 0x, 0o, 0b or decimal digits. 1_000 gives 1000 since underscores
// are dropped, -0x10 gives -16, and 010 is decimal 10. Anything else, a bare 0x included, gives
// nullopt so that the caller tries the next type.
std::optional<std::int64_t> parseInt(std::string s) {
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  if (digits.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    i = 1;
  }
  int baseNum = 10;
  if (digits.size() > i + 1 && digits[i] == '0' && (digits[i + 1] == 'x' || digits[i + 1] == 'X')) {
    baseNum = 16;
    i += 2;
  } else if (digits.size() > i + 1 && digits[i] == '0' && (digits[i + 1] == 'o' || digits[i + 1] == 'O')) {
    baseNum = 8;
    i += 2;
  } else if (digits.size() > i + 1 && digits[i] == '0' && (digits[i + 1] == 'b' || digits[i + 1] == 'B')) {
    baseNum = 2;
    i += 2;
  }
  if (i >= digits.size()) return std::nullopt;
  // Unsigned, so that 2^63, one more than INT64_MAX, fits. from_chars reports overflow, and the
  // end check refuses leftovers such as the x in 12x.
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + digits.size(), value, baseNum);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // -9223372036854775808 is valid and arrives as 2^63. Subtracting from 0 in unsigned arithmetic
    // avoids the signed overflow that negating it would cause.
    if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - value);
  }
  // 9223372036854775808 does not fit and is refused here, so scalarValue goes on to read it as a
  // double.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// [-+]? ( .digits | digits (.digits?)? ) ([eE][-+]?digits)?
bool looksLikeFloat(const std::string& s) {
  // Stricter than strtod, which also takes hex, "infinity" and leading spaces. .5, 1. and 1e3
  // pass; a lone "." does not.
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: 1.2.3 stops at its second dot with i = 3 and n = 5, so it
  // stays a text.
  return i == n;
}

std::optional<double> parseFloat(const std::string& s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (!looksLikeFloat(s)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

// Tries null, booleans, integers and floats in turn. Integers go before floats because the float
// pattern matches 8 as well, which would then become a double. Words such as yes and on stay
// texts.
Value scalarValue(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (!isPlain(node)) return Value(text);  // quoted or tagged: a string
  if (text == "~" || text == "null" || text == "Null" || text == "NULL" || text.empty()) return Value(Null{});
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  if (auto i = parseInt(text)) return Value(*i);
  if (auto f = parseFloat(text)) return Value(*f);
  return Value(text);
}

Result<Value> toValue(const YAML::Node& node, int depth, Budget& budget);

// Stores values under their keys' text as written. stringKeys, which may be null, tells whether
// the scalar keys all read as strings: a bare 8 or true as a key turns it false, "8" does not. A
// null key is stored under the empty text and leaves the flag alone.
Result<Map> toMap(const YAML::Node& node, int depth, bool* stringKeys, Budget& budget) {
  Map out;
  if (stringKeys) *stringKeys = true;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar() && !key.IsNull()) return std::unexpected(shapeError(key, "a text"));
    if (key.IsScalar() && stringKeys) {
      Value k = scalarValue(key);
      if (!k.asString()) *stringKeys = false;
    }
    OAK_TRY(budget.take(key));
    auto v = toValue(entry.second, depth + 1, budget);
    if (!v) return std::unexpected(v.error());
    out[key.IsScalar() ? key.Scalar() : std::string()] = std::move(*v);
  }
  return out;
}

Result<Value> toValue(const YAML::Node& node, int depth, Budget& budget) {
  // Checked before any recursion, so deep nesting or a node that contains itself ends in an error
  // instead of using up the stack.
  if (depth > kMaxDepth) return base::failf("{}: values nested more than {} levels deep", where(node), kMaxDepth);
  OAK_TRY(budget.take(node));
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value(Null{});
    case YAML::NodeType::Scalar:
      return scalarValue(node);
    case YAML::NodeType::Sequence: {
      List out;
      for (const auto& item : node) {
        auto v = toValue(item, depth + 1, budget);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      bool stringKeys = true;
      auto m = toMap(node, depth, &stringKeys, budget);
      if (!m) return std::unexpected(m.error());
      Value v(std::move(*m));
      v.stringKeys = stringKeys;
      return v;
    }
  }
  return Value(Null{});
}

// Text fields take any scalar as written; null is empty; lists and maps do not fit.
Result<std::string> toText(const YAML::Node& node) {
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::unexpected(shapeError(node, "a text"));
  // Scalar() is the text as written, so image-version: 1.10 stays "1.10" and does not become the
  // number 1.1.
  return node.Scalar();
}

Result<Map> toOptionalMap(const YAML::Node& node, std::string_view want, Budget& budget) {
  if (!node || node.IsNull()) return Map{};
  if (!node.IsMap()) return std::unexpected(shapeError(node, want));
  return toMap(node, 1, nullptr, budget);
}

Result<std::vector<std::string>> toTextList(const YAML::Node& node, Budget& budget) {
  std::vector<std::string> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) return std::unexpected(shapeError(node, "a list of texts"));
  for (const auto& item : node) {
    OAK_TRY(budget.take(item));
    // A null item becomes an empty text and is not dropped, so the list keeps its length.
    auto t = toText(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// true/false as YAML writes them; absent or null is false.
Result<bool> toFlag(const YAML::Node& node) {
  if (!node || node.IsNull()) return false;
  if (node.IsScalar() && isPlain(node)) {
    const Value v = scalarValue(node);
    // A quoted "true" is refused, as are yes and 1. An unquoted ${X} works with X set to true,
    // since the substitution keeps the plain tag.
    if (const bool* b = std::get_if<bool>(&v.data)) return *b;
  }
  return std::unexpected(shapeError(node, "true or false"));
}

// Evaluates expr once, then returns its error from the enclosing function or moves its value into
// target. The do/while makes it a single statement; expr must not use the name r_ itself.
#define OAK_FIELD(target, expr)             \
  do {                                      \
    auto r_ = (expr);                       \
    if (!r_) return std::unexpected(r_.error()); \
    target = std::move(*r_);                \
  } while (0)

Result<Stage> toStage(const YAML::Node& node, Budget& budget) {
  OAK_TRY(budget.take(node));
  Stage stage;
  // An empty list entry gives a Stage with empty fields, so the stages after it keep their
  // numbers.
  if (!node || node.IsNull()) return stage;
  if (!node.IsMap()) return std::unexpected(shapeError(node, "a stage mapping"));
  OAK_FIELD(stage.id, toText(node["id"]));
  OAK_FIELD(stage.type, toText(node["type"]));
  OAK_FIELD(stage.options, toOptionalMap(node["options"], "a mapping", budget));
  return stage;
}

// One entry of output.partitions: its keys are few and fixed, so an unknown one is
// refused (a typo would otherwise build another layout than the one meant).
Result<PartitionConfig> toPartition(const YAML::Node& node, size_t index, Budget& budget) {
  OAK_TRY(budget.take(node));
  if (!node.IsMap()) return std::unexpected(shapeError(node, "a partition mapping"));
  // Must hold each key read below: one that is missing here is refused before it can be read.
  static constexpr std::string_view kKeys[] = {"type", "mountpoint", "fs", "size", "grow", "label", "options",
                                               "verity"};
  for (const auto& entry : node) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      return base::failf("output.partitions item {}: unknown key \"{}\" (use type, mountpoint, fs, size, grow, "
                         "label, options, verity)", index + 1, key);
  }
  PartitionConfig p;
  OAK_FIELD(p.type, toText(node["type"]));
  OAK_FIELD(p.mountpoint, toText(node["mountpoint"]));
  OAK_FIELD(p.fs, toText(node["fs"]));
  OAK_FIELD(p.size, toText(node["size"]));
  OAK_FIELD(p.grow, toFlag(node["grow"]));
  OAK_FIELD(p.label, toText(node["label"]));
  OAK_FIELD(p.options, toText(node["options"]));
  OAK_FIELD(p.verity, toFlag(node["verity"]));
  return p;
}

Result<Recipe> toRecipe(const YAML::Node& root) {
  // Stages, tests and output draw on this one budget, so the limit holds for their sum.
  Budget budget;
  Recipe recipe;
  // An empty file loads as null and gives an empty recipe, so the user sees parseRecipe's message
  // about the name.
  if (!root || root.IsNull()) return recipe;
  if (!root.IsMap()) return std::unexpected(shapeError(root, "a mapping"));
  OAK_FIELD(recipe.name, toText(root["name"]));
  OAK_FIELD(recipe.description, toText(root["description"]));
  OAK_FIELD(recipe.baseImage, toText(root["base-image"]));
  OAK_FIELD(recipe.imageVersion, toText(root["image-version"]));
  OAK_FIELD(recipe.architecture, toText(root["architecture"]));
  const YAML::Node stages = root["stages"];
  if (stages && !stages.IsNull()) {
    if (!stages.IsSequence()) return std::unexpected(shapeError(stages, "a list of stages"));
    for (const auto& s : stages) {
      auto stage = toStage(s, budget);
      if (!stage) return std::unexpected(stage.error());
      recipe.stages.push_back(std::move(*stage));
    }
  }
  if (const YAML::Node tests = root["tests"]; tests && !tests.IsNull()) {
    // Kept as a Value tree here; check() gives the tests in their read form.
    OAK_FIELD(recipe.tests, toValue(tests, 0, budget));
  }
  const YAML::Node output = root["output"];
  if (output && !output.IsNull()) {
    if (!output.IsMap()) return std::unexpected(shapeError(output, "a mapping"));
    OAK_FIELD(recipe.output.formats, toTextList(output["formats"], budget));
    OAK_FIELD(recipe.output.size, toText(output["size"]));
    OAK_FIELD(recipe.output.boot, toText(output["boot"]));
    OAK_FIELD(recipe.output.compress, toFlag(output["compress"]));
    OAK_FIELD(recipe.output.loopless, toFlag(output["loopless"]));
    OAK_FIELD(recipe.output.push, toText(output["push"]));
    // Assigned only when given, so a missing grow_root keeps the default in Recipe, whereas
    // compress and loopless become false when missing.
    if (const YAML::Node grow = output["grow_root"]; grow && !grow.IsNull()) {
      OAK_FIELD(recipe.output.growRoot, toFlag(grow));
    }
    if (const YAML::Node secure = output["secure_boot"]; secure && !secure.IsNull()) {
      if (!secure.IsMap()) return std::unexpected(shapeError(secure, "a mapping with key and certificate"));
      // Set even if key or certificate is missing, so an incomplete section can be told from none
      // at all.
      recipe.output.secureBoot.given = true;
      OAK_FIELD(recipe.output.secureBoot.key, toText(secure["key"]));
      OAK_FIELD(recipe.output.secureBoot.certificate, toText(secure["certificate"]));
    }
    if (const YAML::Node parts = output["partitions"]; parts && !parts.IsNull()) {
      if (!parts.IsSequence()) return std::unexpected(shapeError(parts, "a list of partitions"));
      for (size_t i = 0; i < parts.size(); ++i) {
        auto part = toPartition(parts[i], i, budget);
        if (!part) return std::unexpected(part.error());
        recipe.output.partitions.push_back(std::move(*part));
      }
    }
  }
  return recipe;
}

// yaml-cpp reports "yaml-cpp: error at line 3, column 5: ..." and may quote the
// offending byte of a binary file: keep the message on one line and printable.
std::string oneLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A length of 0 means the byte does not decode. It is written out, 0xff as \xff, and stepping
    // one byte on keeps the loop moving.
    const size_t len = base::decodeUtf8(text, i).length;
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (len == 1 && (c < 0x20 || c == 0x7f)) {
      // Line breaks and tabs become spaces; other control bytes are spelled out, ESC as \x1b, so
      // they cannot act on a terminal.
      out += c == '\n' || c == '\r' || c == '\t' ? std::string(" ") : fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// yaml-cpp lets a quoted scalar that is never closed run to the end of the file
// when the file ends in a newline; without that newline it reports the error.
// Asking again without the final newlines makes such a file a syntax error.
void rejectUnclosedQuote(std::string_view yaml) {
  if (yaml.find_first_of("\"'") == std::string_view::npos) return;
  size_t end = yaml.find_last_not_of("\r\n");
  // Without a final newline the first load has already reported such a scalar.
  if (end == std::string_view::npos || end + 1 == yaml.size()) return;
  try {
    YAML::Load(std::string(yaml.substr(0, end + 1)));
  } catch (const YAML::Exception& e) {
    // Only this error counts, and it goes on to parseRecipe's catch. The full text has loaded
    // before this call, so another error here comes from the cut and is ignored.
    if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR) throw;
  }
}

}  // namespace

Result<Recipe> parseRecipe(std::string_view yaml) { return parseRecipe(yaml, Selection{}); }

Result<Recipe> parseRecipe(std::string_view yaml, const Selection& selection) {
  Result<Recipe> parsed = base::fail("");
  // Held apart because expandRoot drops the variables from the tree, and the Recipe that is to
  // carry them does not exist yet.
  std::vector<std::pair<std::string, std::string>> variables;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));  // only the first document
    rejectUnclosedQuote(yaml);
    auto expanded = expandRoot(root, selection);
    if (!expanded)
      parsed = std::unexpected(expanded.error());
    else {
      variables = std::move(*expanded);
      parsed = toRecipe(root);
    }
  } catch (const std::exception& e) {
    parsed = base::fail(oneLine(e.what()));
  }
  if (!parsed) return base::failWrap(parsed.error(), "failed to parse recipe YAML");
  Recipe& r = *parsed;
  // Tested after expansion, so a variant or a variable may supply these fields, or leave them
  // empty.
  if (r.name.empty()) return base::fail("recipe must have a name");
  if (r.baseImage.empty()) return base::fail("recipe must specify a base-image");
  if (r.stages.empty()) return base::fail("recipe must have at least one stage");
  r.variables = std::move(variables);
  if (!selection.variant.empty()) {
    r.variant = selection.variant;
    // web with variant arm becomes web-arm. Added after the name test, or a missing name would
    // pass as -arm.
    r.name += "-" + selection.variant;
  }
  return parsed;
}

namespace {

// Opened without blocking and looked at before any read, so a FIFO, a terminal or
// /dev/zero is refused at once instead of hanging the tool or filling its memory.
Result<std::string> readBounded(const std::string& path) {
  // O_NOCTTY keeps a terminal from becoming the process's controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::failWrap(base::systemError("open", path, errno), "failed to read recipe file");
  struct stat st{};
  // Asks about the open descriptor and not the path, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0)
    return base::failWrap(base::systemError("stat", path, errno), "failed to read recipe file");
  if (!S_ISREG(st.st_mode)) return base::fail("recipe is not a regular file");
  auto tooLarge = [](std::uint64_t size) {
    return base::failf("recipe file is too large ({} bytes, limit 4 MiB)", size);
  };
  // Checked first so that a huge file is not read at all. A file of exactly the limit passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return tooLarge(static_cast<std::uint64_t>(st.st_size));
  auto data = base::readAll(fd.get(), path, kMaxFileBytes);
  if (!data) return base::failWrap(data.error(), "failed to read recipe file");
  // A file that grows while it is read is held to the same limit.
  if (data->size() > kMaxFileBytes) return tooLarge(data->size());
  return data;
}

}  // namespace

Result<Recipe> loadRecipe(const std::string& recipePath) { return loadRecipe(recipePath, Selection{}); }

Result<Recipe> loadRecipe(const std::string& recipePath, const Selection& selection) {
  OAK_ASSIGN(std::string data, readBounded(recipePath));
  return parseRecipe(data, selection);
}

// Merges no variant and tests no required field, so a recipe without a name still lists its
// variants. A recipe without variants gives an empty list.
Result<std::vector<std::string>> loadVariantNames(const std::string& recipePath) {
  OAK_ASSIGN(std::string data, readBounded(recipePath));
  Result<std::vector<std::string>> names = base::fail("");
  try {
    names = variantNames(YAML::Load(data));
  } catch (const std::exception& e) {
    names = base::fail(oneLine(e.what()));
  }
  if (!names) return base::failWrap(names.error(), "failed to parse recipe YAML");
  return names;
}

}  // namespace oak::recipe
