// The recipe's tests section: what a test may say, and every way it can be wrong.
#include <gtest/gtest.h>

#include "recipe/recipe.h"
#include "recipe/test_options.h"

namespace {

using oak::recipe::parseRecipe;
using oak::recipe::readTests;

// Puts the section at the top level of a minimal recipe and runs both steps, loading and then
// readTests, so a failure of either comes back as the same kind of result.
oak::base::Result<std::vector<oak::recipe::GuestTest>> testsOf(const std::string& section) {
  auto r = parseRecipe("name: t\nbase-image: b\nstages:\n  - type: x\n" + section);
  // Must come before r->tests is used, since a failed load holds no recipe.
  if (!r) return std::unexpected(r.error());
  return readTests(r->tests);
}

// The first test sets only name, run and one pattern, to show the defaults: not root, exit status
// 0, 60 seconds, no forbidden output. The second one overrides them.
TEST(RecipeTests, FieldsAndDefaults) {
  auto tests = testsOf(
      "tests:\n"
      "  - name: up\n    run: systemctl is-system-running\n    expect:\n      output: \"^(running|degraded)\"\n"
      "  - name: root\n    as: root\n    run: |\n      id -u\n      true\n    timeout: 5\n"
      "    expect:\n      exit: 3\n      not_output: denied\n");
  ASSERT_TRUE(tests.has_value()) << tests.error().message();
  // The size is asserted because the lines below index both elements.
  ASSERT_EQ(tests->size(), 2u);
  const auto& up = (*tests)[0];
  EXPECT_EQ(up.name, "up");
  EXPECT_FALSE(up.asRoot);
  EXPECT_EQ(up.exitStatus, 0);
  EXPECT_EQ(up.timeoutSeconds, 60);
  EXPECT_EQ(up.output, "^(running|degraded)");
  EXPECT_FALSE(up.notOutput.has_value());
  const auto& root = (*tests)[1];
  EXPECT_TRUE(root.asRoot);
  // The YAML block keeps its inner line break and the final one, and the script is passed on
  // untrimmed.
  EXPECT_EQ(root.run, "id -u\ntrue\n");
  EXPECT_EQ(root.exitStatus, 3);
  EXPECT_EQ(root.timeoutSeconds, 5);
  EXPECT_EQ(root.notOutput, "denied");
  // No section, or an empty one: no tests.
  EXPECT_TRUE(testsOf("")->empty());
  EXPECT_TRUE(testsOf("tests:\n")->empty());
}

// Every section here loads as YAML; the refusals come from readTests, which is why no message has
// the parse prefix. Tests are numbered from 1, and the name is added once it is known.
TEST(RecipeTests, MistakesNameTheTest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tests: {a: 1}\n", "tests: want a list of tests, not a mapping"},
      {"tests:\n  - id\n", "test 1: want a mapping with name and run, not a string"},
      {"tests:\n  - run: id\n", "test 1: name is required"},
      {"tests:\n  - name: a\n", "test 1 (\"a\"): run is required"},
      {"tests:\n  - name: a\n    run: \"  \"\n", "test 1 (\"a\"): run is required"},
      {"tests:\n  - name: a\n    run: id\n    command: id\n",
       "test 1 (\"a\"): unknown key command (want name, run, as, expect, timeout)"},
      {"tests:\n  - name: a\n    run: id\n    expect:\n      status: 1\n",
       "test 1 (\"a\"): unknown key expect.status (want exit, output, not_output)"},
      {"tests:\n  - name: a\n    run: id\n    expect: 0\n", "test 1 (\"a\"): expect: want a mapping, not an integer"},
      {"tests:\n  - name: a\n    run: id\n    expect:\n      output: \"(\"\n",
       "test 1 (\"a\"): invalid expect.output \"(\": "},
      {"tests:\n  - name: a\n    run: id\n    expect:\n      not_output: \"a{2\"\n",
       "test 1 (\"a\"): invalid expect.not_output \"a{2\": "},
      {"tests:\n  - name: a\n    run: id\n    expect:\n      exit: 256\n",
       "test 1 (\"a\"): expect.exit: want a whole number from 0 to 255, not 256"},
      {"tests:\n  - name: a\n    run: id\n    timeout: 0\n",
       "test 1 (\"a\"): timeout: want a whole number from 1 to 3600, not 0"},
      {"tests:\n  - name: a\n    run: id\n    timeout: 1.5\n",
       "test 1 (\"a\"): timeout: want a whole number from 1 to 3600, not 1.5"},
      {"tests:\n  - name: a\n    run: id\n    timeout: \"10\"\n",
       "test 1 (\"a\"): timeout: want a whole number from 1 to 3600, not 10"},
      {"tests:\n  - name: a\n    run: id\n    as: admin\n",
       "test 1 (\"a\"): as: want root (the login user is the default), not \"admin\""},
      {"tests:\n  - name: a\n    run: \"id\\u0007\"\n",
       "test 1 (\"a\"): run: at most 1536 bytes, no control characters but newlines and tabs"},
      {"tests:\n  - name: \"a\\nb\"\n    run: id\n", "test 1 (\"a\nb\"): name: at most 200 bytes on one line"},
      {"tests:\n  - name: a\n    run: id\n  - name: b\n    run: id\n  - name: a\n    run: \"true\"\n",
       "test 3 (\"a\"): the name is used twice"},
  };
  for (const auto& [section, message] : cases) {
    auto tests = testsOf(section);
    ASSERT_FALSE(tests.has_value()) << section;
    // Only the start is compared, because after an invalid pattern the message goes on with a
    // reason that the table leaves open.
    EXPECT_TRUE(tests.error().message().starts_with(message)) << section << "\n  got: " << tests.error().message();
  }
}

// A pattern may match anywhere in the output, as a+ does inside xxaaxx, unless it is anchored.
TEST(RecipeTests, ExtendedRegularExpressionsSearchTheOutput) {
  EXPECT_TRUE(oak::recipe::outputMatches("^(running|degraded)", "degraded"));
  EXPECT_TRUE(oak::recipe::outputMatches("uid=[0-9]+\\(debian\\)", "uid=1000(debian) gid=1000(debian)"));
  // The anchors stand for the ends of the whole output, not of each line, so a matching last line
  // is not enough.
  EXPECT_FALSE(oak::recipe::outputMatches("^running$", "starting\nrunning"));
  EXPECT_TRUE(oak::recipe::outputMatches("a+", "xxaaxx"));
}

}  // namespace
