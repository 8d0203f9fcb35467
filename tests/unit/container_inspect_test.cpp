// Reading the runtime's inspect output into a ContainerInfo record.
#include <gtest/gtest.h>

#include "container/runtime.h"

using oak::container::parseInspectOutput;

TEST(ContainerInspect, ErrorsForOutputThatIsNoListOfObjects) {
  struct Case {
    const char* json;
    const char* error;  // exact text, or a prefix when `prefixOnly`
    bool prefixOnly;
  };
  // An empty list is a well-formed answer and has its own message. All else here is a parse
  // failure: a lone object, broken or empty text, and a list with an element that is no object.
  // The last case shows that a good first element does not excuse a bad one after it.
  const Case cases[] = {
      {"[]", "no inspect results found", false},
      {"  [ ]\n", "no inspect results found", false},
      {R"({"Id":"abc"})", "failed to parse inspect output: ", true},
      {"not json at all", "failed to parse inspect output: ", true},
      {"", "failed to parse inspect output: ", true},
      {R"([{"Id":"a"})", "failed to parse inspect output: ", true},
      {R"(["sha256:abc"])", "failed to parse inspect output: ", true},
      {R"([{"Id":"a"}, 7])", "failed to parse inspect output: ", true},
  };
  for (const auto& c : cases) {
    auto r = parseInspectOutput(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    if (c.prefixOnly) {
      // rfind with position 0 can match only at the very start, so a result of 0 means that the
      // message begins with the prefix.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.json << " -> " << r.error().message();
      // The wording of the cause is left open. It only has to exist and to stay on one line.
      EXPECT_GT(r.error().message().size(), std::string(c.error).size()) << "no cause after the prefix";
      EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << "one line: " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

TEST(ContainerInspect, FillsEveryFieldFromTheFirstObject) {
  // The second object is valid but differs in "Id" and "Os", so a value taken from it would show
  // in the checks below.
  auto r = parseInspectOutput(R"([
    {"Id":"sha256:1","Digest":"sha256:d","Size":124000000,"Created":"2025-01-02T03:04:05.123456789Z",
     "Architecture":"amd64","Os":"linux","Variant":"v8",
     "Labels":{"b":"2","a":"1"},"Layers":["l1","l2"]},
    {"Id":"sha256:second","Os":"other"}
  ])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->id, "sha256:1");
  EXPECT_EQ(r->digest, "sha256:d");
  EXPECT_EQ(r->size, 124000000);
  EXPECT_EQ(r->created, "2025-01-02T03:04:05.123456789Z");
  EXPECT_EQ(r->arch, "amd64");
  EXPECT_EQ(r->os, "linux");
  EXPECT_EQ(r->variant, "") << "never filled, even when the runtime names one";
  EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(r->layers, (std::vector<std::string>{"l1", "l2"}));
}

// A member of the wrong type is no error. The field keeps its empty value or 0, and in a list or
// map only the unfit entries are dropped.
TEST(ContainerInspect, MembersOfTheWrongTypeStayEmpty) {
  struct Case {
    const char* object;
    std::int64_t size;
    std::map<std::string, std::string> labels;
    std::vector<std::string> layers;
  };
  // Sizes are cut toward zero (2.9 gives 2, -2.9 gives -2), and 1e300 stops at INT64_MAX because
  // converting a double that is out of range is undefined in C++. The string "2048" is not turned
  // into a number. Labels keep only string values, so {"n":5,"s":"x",...} leaves just "s". Layers
  // are read from the top level only, not from inside "RootFS".
  const Case cases[] = {
      {R"({"Size":2.9})", 2, {}, {}},
      {R"({"Size":-2.9})", -2, {}, {}},
      {R"({"Size":"2048"})", 0, {}, {}},
      {R"({"Size":null,"Labels":null,"Layers":null})", 0, {}, {}},
      {R"({})", 0, {}, {}},
      {R"({"Size":1e300})", INT64_MAX, {}, {}},
      {R"({"Labels":{"n":5,"s":"x","b":true,"o":{"k":"v"}}})", 0, {{"s", "x"}}, {}},
      {R"({"Labels":["a","b"]})", 0, {}, {}},
      {R"({"Layers":["a",1,null,"b",{"c":"d"},["e"]]})", 0, {}, {"a", "b"}},
      {R"({"Layers":"l1"})", 0, {}, {}},
      {R"({"RootFS":{"Type":"layers","Layers":["sha256:x"]}})", 0, {}, {}},
      {R"({"id":"lower","os":"lower","Labels":{}})", 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parseInspectOutput(std::string("[") + c.object + "]");
    ASSERT_TRUE(r.has_value()) << c.object << ": " << r.error().message();
    EXPECT_EQ(r->size, c.size) << c.object;
    EXPECT_EQ(r->labels, c.labels) << c.object;
    EXPECT_EQ(r->layers, c.layers) << c.object;
    // One case has "id" and "os" in lower case. Both fields must stay empty there, so key names
    // are matched with their exact case.
    EXPECT_EQ(r->id, "") << c.object;
    EXPECT_EQ(r->os, "") << c.object;
    EXPECT_EQ(r->variant, "") << c.object;
  }
  auto typed = parseInspectOutput(R"([{"Id":5,"Digest":false,"Created":123,"Architecture":[],"Os":{}}])");
  ASSERT_TRUE(typed.has_value());
  // The joined text is empty only if each of the five fields is empty, so one comparison covers
  // them all.
  EXPECT_EQ(typed->id + typed->digest + typed->created + typed->arch + typed->os, "");
}
