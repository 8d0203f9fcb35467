// Splitting text into lines, as the readers of /etc/hosts, /etc/passwd, control files,
// unit files and command output all do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

using oak::base::splitLines;

TEST(Strings, SplitLinesKeepsEmptyLinesAndEndsAtTheLastNewline) {
  using Lines = std::vector<std::string_view>;
  const struct {
    std::string text;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"one\ntwo\n\n", {"one", "two", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.want) << "[" << c.text << "]";
}
