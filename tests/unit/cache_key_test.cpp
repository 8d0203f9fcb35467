// The canonical text the cache keys are made from, and the keys of stage prefixes.
#include <gtest/gtest.h>

#include "cache/key.h"

namespace {

using oak::cache::canonicalText;
using oak::cache::canonicalValue;
using oak::cache::KeyInputs;
using oak::recipe::List;
using oak::recipe::Map;
using oak::recipe::Stage;
using oak::recipe::Value;

TEST(CacheCanonicalForm, SortedKeysAndValuesAsTyped) {
  // Keys are given out of order at both levels and come out sorted, while the list keeps "b"
  // before "a", since the order of a list is part of its value.
  Map options{{"zeta", Value(std::int64_t{1})}, {"alpha", Value(List{Value("b"), Value("a")})},
              {"mid", Value(Map{{"y", Value(true)}, {"x", Value(oak::recipe::Null())}})}};
  EXPECT_EQ(canonicalValue(Value(options)), R"({"alpha":["b","a"],"mid":{"x":null,"y":true},"zeta":1})");

  // Each scalar keeps its type: none of these may share a key.
  struct Case {
    Value value;
    const char* text;
  };
  const std::vector<Case> cases = {{Value("1"), R"("1")"},        {Value(std::int64_t{1}), "1"},
                                   {Value(1.0), "1.0"},           {Value(true), "true"},
                                   {Value("true"), R"("true")"},  {Value(oak::recipe::Null()), "null"},
                                   {Value(""), R"("")"},          {Value(List{}), "[]"},
                                   {Value(Map{}), "{}"},          {Value("é<&>"), R"("\u00e9<&>")"}};
  for (const auto& c : cases) EXPECT_EQ(canonicalValue(c.value), c.text);

  // A map whose YAML keys were not strings is told apart from the same texts as strings.
  Value numericKeys(Map{{"1", Value("a")}});
  // The flag is the only difference between the two maps compared here.
  numericKeys.stringKeys = false;
  EXPECT_NE(canonicalValue(numericKeys), canonicalValue(Value(Map{{"1", Value("a")}})));
}

TEST(CacheCanonicalForm, TextHoldsEveryInputAndOnlyThePrefix) {
  KeyInputs in{.baseDigest = "sha256:d", .toolVersion = "0.1.0", .defaultMirror = "https://m/debian"};
  std::vector<Stage> stages = {{"a", Map{{"k", Value("v")}}}, {"b", Map{}}};
  EXPECT_EQ(canonicalText(in, stages, 1),
            R"({"base_digest":"sha256:d","default_mirror":"https://m/debian","stages":[{"options":{"k":"v"},)"
            R"("type":"a"}],"tool_version":"0.1.0"})");
  // A count past the end means all the stages: with two stages, 5 gives the same text as 2.
  EXPECT_EQ(canonicalText(in, stages, 5), canonicalText(in, stages, 2));
  // SOURCE_DATE_EPOCH enters the text only when set: older keys stay valid.
  in.sourceDateEpoch = "1700000000";
  EXPECT_EQ(canonicalText(in, stages, 1),
            R"({"base_digest":"sha256:d","default_mirror":"https://m/debian","source_date_epoch":"1700000000",)"
            R"("stages":[{"options":{"k":"v"},"type":"a"}],"tool_version":"0.1.0"})");
  // So does the architecture, for a tree not made for amd64.
  in.sourceDateEpoch.clear();
  // The epoch was cleared first, so the architecture is the only addition, and it sorts ahead of
  // base_digest.
  in.architecture = "arm64";
  EXPECT_EQ(canonicalText(in, stages, 1),
            R"({"architecture":"arm64","base_digest":"sha256:d","default_mirror":"https://m/debian",)"
            R"("stages":[{"options":{"k":"v"},"type":"a"}],"tool_version":"0.1.0"})");
}

TEST(CacheKeys, EachInputChangesEveryKeyFromItsStageOn) {
  const KeyInputs base{.baseDigest = "sha256:d", .toolVersion = "0.1.0", .defaultMirror = "https://m/debian"};
  const std::vector<Stage> stages = {{"a", Map{{"k", Value("v")}}}, {"b", Map{{"n", Value(std::int64_t{2})}}}};
  // The key at index i covers the inputs and the stages up to and including i, so the first key
  // knows nothing of the second stage.
  auto keys = oak::cache::prefixKeys(base, stages);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_NE((*keys)[0], (*keys)[1]);
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ((*keys)[0].size(), 64u);

  struct Case {
    const char* what;
    KeyInputs inputs;
    std::vector<Stage> stages;
    // False only where the change lies in the second stage: the first key must then stay as it
    // was.
    bool firstChanges;
  };
  // Each copy differs from the base in one field, so a changed key can come only from that field.
  KeyInputs digest = base, version = base, mirror = base;
  digest.baseDigest = "sha256:e";
  version.toolVersion = "0.2.0";
  mirror.defaultMirror = "https://other/debian";
  const std::vector<Case> cases = {
      {"digest", digest, stages, true},
      {"version", version, stages, true},
      {"default mirror", mirror, stages, true},
      {"first type", base, {{"c", stages[0].options}, stages[1]}, true},
      {"first option", base, {{"a", Map{{"k", Value("w")}}}, stages[1]}, true},
      {"second option's type", base, {stages[0], {"b", Map{{"n", Value("2")}}}}, false},
  };
  for (const auto& c : cases) {
    auto other = oak::cache::prefixKeys(c.inputs, c.stages);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)[0] != (*keys)[0], c.firstChanges) << c.what;
    // The second key covers both stages, so it must change in every case.
    EXPECT_NE((*other)[1], (*keys)[1]) << c.what;
  }
}

TEST(CacheKeys, Sha256KnownVector) {
  // The comparisons above would also pass with a wrong but consistent hash; a fixed digest shows
  // that it is SHA-256.
  EXPECT_EQ(oak::cache::sha256Hex("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
