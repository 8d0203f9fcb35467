// "%v" printing of option values and the password filter.
#include <gtest/gtest.h>

#include "recipe/options.h"
#include "recipe/value.h"

using namespace oak::recipe;

TEST(ValueFormat, PrintsListsMapsAndNumbers) {
  // The keys are given as b, a, c and must print as a, b, c, in nested maps too, so the text does
  // not depend on the order of writing.
  Map m{{"b", Value(List{Value("x"), Value(std::int64_t{1}), Value(true)})},
        {"a", Value(Map{{"z", Value(Null{})}, {"y", Value(2.5)}})},
        {"c", Value(false)}};
  EXPECT_EQ(formatMap(m), "map[a:map[y:2.5 z:<nil>] b:[x 1 true] c:false]");
  EXPECT_EQ(formatMap({}), "map[]");
  // The rows sit on both sides of the switch to an exponent: 123456 stays plain and 1e6 does not,
  // 0.0001 stays plain and 0.00001 does not. 1234567 keeps its seven digits, where a default %g
  // would round to six.
  struct {
    double d;
    const char* text;
  } floats[] = {{1.0, "1"}, {1.5, "1.5"}, {1e6, "1e+06"}, {123456.0, "123456"}, {1234567.0, "1.234567e+06"}, {1e21, "1e+21"},
                {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"}};
  for (const auto& f : floats) EXPECT_EQ(formatFloat(f.d), f.text) << f.d;
}

TEST(ValueFormat, PasswordsLeftOutAtAnyDepthAndCase) {
  Map users{{"users", Value(Map{{"alice", Value(Map{{"Password", Value("s3cret")}, {"shell", Value("/bin/sh")}})},
                                 {"bob", Value(Map{{"PASSWORD", Value("x")}, {"uid", Value(1001)}})}})},
            {"password", Value("top")},
            {"list", Value(List{Value(Map{{"passWord", Value("p")}, {"k", Value("v")}})})}};
  // The entry goes as a whole, key and value, with no mask in its place. Maps inside lists are
  // searched too, so the list's element shrinks to map[k:v].
  std::string printed = formatMap(withoutPasswords(users));
  EXPECT_EQ(printed, "map[list:[map[k:v]] users:map[alice:map[shell:/bin/sh] bob:map[uid:1001]]]");
}

TEST(OptionRead, OnlyTheNamedKindCounts) {
  Map o{{"s", Value("text")}, {"empty", Value("")}, {"b", Value(true)}, {"qb", Value("true")}, {"n", Value(1)},
        {"l", Value(List{Value("a"), Value(2), Value("b")})}, {"null", Value(Null{})}};
  EXPECT_EQ(stringOr(o, "s", "d"), "text");
  // An empty string counts as not set and gives way to the default.
  EXPECT_EQ(stringOr(o, "empty", "d"), "d");
  EXPECT_EQ(stringOr(o, "n", "d"), "d");
  EXPECT_EQ(stringOr(o, "missing", "d"), "d");
  EXPECT_TRUE(boolOr(o, "b", false));
  EXPECT_FALSE(boolOr(o, "qb", false));
  EXPECT_FALSE(boolOr(o, "n", false));
  // The 2 is skipped without an error, and the strings around it keep their order.
  EXPECT_EQ(stringListOr(o, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(optStringList(o, "s").has_value());
  EXPECT_FALSE(optString(o, "null").has_value());
}
