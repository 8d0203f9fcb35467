// Recipe loading: type resolution of YAML values, the three load checks and Validate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "recipe/checked_recipe.h"
#include "recipe/recipe.h"

using oak::recipe::parseRecipe;
using oak::recipe::Value;

namespace {

const char* kBase = "name: r\nbase-image: img\nstages:\n  - type: t\n";

// Success comes back as "<ok>" so that one string comparison covers both outcomes and a recipe
// that loads by mistake shows up in the failure text.
std::string loadError(const std::string& yaml) {
  auto r = parseRecipe(yaml);
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace

// Each row passes the checks before the one it names: name, then base-image, then stages. The
// misspelt base_image is ignored as an unknown key, so the recipe counts as having no base-image.
TEST(RecipeLoad, ChecksRunInOrder) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"", "recipe must have a name"},
      {"name:\n", "recipe must have a name"},
      {"name: x\n", "recipe must specify a base-image"},
      {"name: x\nbase_image: y\nstages: [{type: t}]\n", "recipe must specify a base-image"},
      {"name: x\nbase-image: y\nstages: []\n", "recipe must have at least one stage"},
      {"name: x\nbase-image: y\nstages: [{type: t}]\noutput:\n  formats: raw\n", ""},
  };
  for (const auto& c : cases) {
    // An empty expected error means a YAML failure whose details are left open: formats is a plain
    // text where a list is needed.
    if (c.error.empty()) {
      EXPECT_EQ(loadError(c.yaml).rfind("failed to parse recipe YAML: ", 0), 0u) << c.yaml;
    } else {
      EXPECT_EQ(loadError(c.yaml), c.error) << c.yaml;
    }
  }
}

TEST(RecipeLoad, MalformedInputGivesOneLineError) {
  // Some inputs break YAML syntax, others are valid YAML of the wrong shape, such as a list at the
  // top or a mapping as name. Both kinds must carry the same prefix.
  for (std::string yaml : {std::string("- a\n- b\n"), std::string("just text"), std::string("name: [unclosed\n"),
                           std::string("\x01\x02\xff\xfe garbage: : :\n\t- {"), std::string("name: {a: 1}\n"),
                           // a quote never closed must not swallow the rest of the file
                           std::string("name: \"r\nbase-image: img\nstages: [{type: t}]\n\n"),
                           std::string(kBase) + "description: 'open\n"}) {
    auto err = loadError(yaml);
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test.
    EXPECT_EQ(err.rfind("failed to parse recipe YAML: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
    // both ranges. Control characters and 0x7f are refused.
    for (unsigned char c : err) EXPECT_TRUE((c >= 0x20 && c < 0x7f) || c >= 0x80) << err;
  }
  // A binary file's bytes never reach the message raw.
  auto binary = loadError("name: \"\\\xff\"\n");
  // The input puts byte 0xff after a backslash inside quotes, which is no YAML escape, so it is
  // the very byte an error message would be tempted to quote.
  EXPECT_EQ(binary.find('\xff'), std::string::npos) << binary;
  // Five thousand lists opened and never closed must end in an ordinary error, not in a stack used
  // up by recursion.
  std::string deep = "name: x\nbase-image: y\nstages:\n  - type: t\n    options:\n      k: ";
  for (int i = 0; i < 5000; ++i) deep += "[";
  EXPECT_EQ(loadError(deep).rfind("failed to parse recipe YAML: ", 0), 0u);
}

// Text fields keep the source spelling, so 1.0 stays "1.0" and true stays "true", while a null
// becomes the empty string. Unknown keys are skipped at the top and inside a stage, and a second
// document after --- does not replace the first.
TEST(RecipeLoad, TextFieldsTakeScalarsAsWritten) {
  auto r = parseRecipe("name: 2024\ndescription: 1.0\nbase-image: true\nimage-version: ~\nunknown: 5\n"
                       "stages:\n  - type: t\n    extra: ignored\noutput:\n  formats: [raw, 1.5]\n  size: 5G\n"
                       "---\nname: second\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "2024");
  EXPECT_EQ(r->description, "1.0");
  EXPECT_EQ(r->baseImage, "true");
  EXPECT_EQ(r->imageVersion, "");
  EXPECT_EQ(r->output.formats, (std::vector<std::string>{"raw", "1.5"}));
  EXPECT_EQ(r->output.size, "5G");
}

// Only unquoted scalars are resolved: "true" in quotes stays text, and so does a bare yes.
// Booleans are accepted in other letter cases, an exponent alone makes a float, and a key with
// nothing after it is null.
TEST(RecipeLoad, OptionValuesKeepTheirYamlKinds) {
  auto r = parseRecipe(std::string(kBase) +
                       "    options:\n"
                       "      s: hello\n      q: \"true\"\n      yes_: yes\n      b1: True\n      b2: FALSE\n"
                       "      i: 42\n      neg: -7\n      f: 1.5\n      e: 1e3\n      n1: ~\n      n2: null\n      n3:\n"
                       "      l: [a, 1, true]\n      m: {k: v}\n      single: 'x'\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& o = r->stages[0].options;
  EXPECT_EQ(*o.at("s").asString(), "hello");
  EXPECT_EQ(*o.at("q").asString(), "true");
  EXPECT_EQ(*o.at("yes_").asString(), "yes");
  EXPECT_TRUE(*o.at("b1").asBool());
  EXPECT_FALSE(*o.at("b2").asBool());
  EXPECT_EQ(*o.at("i").asInt(), 42);
  EXPECT_EQ(*o.at("neg").asInt(), -7);
  EXPECT_DOUBLE_EQ(*o.at("f").asFloat(), 1.5);
  EXPECT_DOUBLE_EQ(*o.at("e").asFloat(), 1000.0);
  EXPECT_TRUE(o.at("n1").isNull());
  EXPECT_TRUE(o.at("n2").isNull());
  EXPECT_TRUE(o.at("n3").isNull());
  // ASSERT rather than EXPECT, because the next line dereferences the list.
  ASSERT_TRUE(o.at("l").asList());
  EXPECT_EQ(o.at("l").asList()->size(), 3u);
  EXPECT_EQ(*o.at("m").asMap()->at("k").asString(), "v");
  EXPECT_EQ(*o.at("single").asString(), "x");
}

TEST(RecipeLoad, NonStringMapKeysAreMarked) {
  auto r = parseRecipe(std::string(kBase) + "    options:\n      users:\n        users:\n          1000: {shell: /bin/sh}\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& inner = r->stages[0].options.at("users").asMap()->at("users");
  // The mark belongs to the one map that holds the key 1000. The map around it has only text keys
  // and stays unmarked.
  EXPECT_FALSE(inner.stringKeys);
  EXPECT_TRUE(r->stages[0].options.at("users").stringKeys);
}

TEST(RecipeValidate, FirstFailingCheckWins) {
  // The rules object is static because the lookup returns its address, which must outlive the
  // call.
  const oak::recipe::StageLookup anyType = [](std::string_view) {
    static const oak::recipe::StageRules kNone;
    return &kNone;
  };
  // Stages are numbered from 1, as the build logs them: the second one lacks its type.
  auto r = parseRecipe("name: x\nbase-image: y\nstages:\n  - type: a\n  - options: {}\n");
  // Loading accepts a stage without a type; only check refuses it.
  ASSERT_TRUE(r);
  EXPECT_EQ(oak::recipe::check(*r, anyType).error().message(), "stage 2: type is required");
  auto noFormats = parseRecipe(std::string(kBase) + "output:\n  formats: []\n");
  ASSERT_TRUE(noFormats);
  EXPECT_EQ(oak::recipe::check(*noFormats, anyType).error().message(), "at least one output format is required");
  auto good = parseRecipe(std::string(kBase) + "output:\n  formats: [raw]\n");
  ASSERT_TRUE(good);
  EXPECT_TRUE(oak::recipe::check(*good, anyType));
}

TEST(RecipeLoad, MissingFileIsWrapped) {
  auto r = oak::recipe::loadRecipe("/nonexistent/recipe.yml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read recipe file: open /nonexistent/recipe.yml: no such file or directory");
}

// Loading is bounded: an alias bomb, deep nesting, a file too large, and files that
// are no regular file (which must neither hang nor be read without end).
TEST(RecipeLoad, BoundsOnSizeExpansionAndKind) {
  // Ten levels of ten aliases each: 10^10 values from a dozen lines.
  std::string bomb = std::string(kBase) + "    options:\n      a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds ten scalars and each level repeats the previous one ten times, so a1 stands for 100
  // values, a4 for 100000 and a9 for 10^10. The limit is passed long before the last level.
  for (int i = 1; i < 10; ++i) {
    bomb += "      a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(loadError(bomb), "failed to parse recipe YAML: yaml: line 6: recipe expands to more than 100000 values "
                             "(aliases of aliases?)");
  // A few aliases of a small anchor are fine.
  EXPECT_EQ(loadError(std::string(kBase) + "    options:\n      a: &a [x, y]\n      b: *a\n      c: *a\n"), "<ok>");

  // Every bracket is closed again, so depth is the only thing that can make this fail.
  auto nested = [](int levels) {
    return std::string(kBase) + "    options:\n      a: " + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + "\n";
  };
  EXPECT_EQ(loadError(nested(250)), "<ok>");
  EXPECT_EQ(loadError(nested(300)), "failed to parse recipe YAML: yaml: line 6: values nested more than 256 levels deep");

  const std::string dir = ::testing::TempDir() + "oak-load-bounds";
  // Leftovers of an aborted run must go first, since mkfifo fails when the path already exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo.yml", big = dir + "/big.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The inner block closes the stream, so the whole file is written out before its size is
    // checked.
    std::ofstream out(big);
    out << kBase << "# " << std::string(4u << 20, 'x') << "\n";
  }
  auto fileError = [](const std::string& path) {
    auto r = oak::recipe::loadRecipe(path);
    return r ? std::string("<ok>") : r.error().message();
  };
  // Kind and size errors come without the "failed to read recipe file" prefix that a failed open
  // gets.
  EXPECT_EQ(fileError(fifo), "recipe is not a regular file");  // with no writer: would block
  EXPECT_EQ(fileError("/dev/zero"), "recipe is not a regular file");
  EXPECT_EQ(fileError(dir), "recipe is not a regular file");
  // The extra 3 bytes are the "# " and the newline around the filler: 44 + 3 + 4194304 = 4194351
  // bytes. The filler is a YAML comment, so size alone is the reason for refusal.
  EXPECT_EQ(fileError(big), "recipe file is too large (" + std::to_string(std::string(kBase).size() + 3 + (4u << 20)) +
                                " bytes, limit 4 MiB)");
  std::filesystem::remove_all(dir);
}
