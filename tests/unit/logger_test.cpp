// The two log line formats, the level filter and the UTF-8 decoder they rely on.
#include <gtest/gtest.h>

#include <regex>

#include "base/logger.h"
#include "base/strings.h"

using oak::base::Level;
using oak::base::Logger;

TEST(LoggerFormat, TerminalLine) {
  EXPECT_EQ(Logger::terminalLine(Level::Info, 3, "Starting oakrune build"),
            "\x1b[36mINFO\x1b[0m[0003] Starting oakrune build                       \n");
  EXPECT_EQ(Logger::terminalLine(Level::Warning, 12345, "x\n"), "\x1b[33mWARN\x1b[0m[12345] x" + std::string(43, ' ') + " \n");
  std::string longMsg(60, 'a');
  EXPECT_EQ(Logger::terminalLine(Level::Error, 0, longMsg), "\x1b[31mERRO\x1b[0m[0000] " + longMsg + " \n");
  EXPECT_EQ(Logger::terminalLine(Level::Debug, 0, "d").substr(0, 5), "\x1b[37m");
  // Padding counts characters: wide ones and emoji count once, like any other.
  EXPECT_EQ(Logger::terminalLine(Level::Info, 0, "日本 🚀"), "\x1b[36mINFO\x1b[0m[0000] 日本 🚀" + std::string(40, ' ') + " \n");
  // A quoted registry answer cannot set the title or the colours.
  EXPECT_EQ(Logger::terminalLine(Level::Warning, 0, "pull failed: \x1b]0;t\x07\x1b[31m"),
            "\x1b[33mWARN\x1b[0m[0000] pull failed: \xEF\xBF\xBD]0;t\xEF\xBF\xBD\xEF\xBF\xBD[31m" +
                std::string(20, ' ') + " \n");
}

TEST(LoggerFormat, KeyValueLineQuotesWhereNeeded) {
  // The colons put the time in quotes; the message shows which punctuation stays bare.
  EXPECT_EQ(Logger::keyValueLine(Level::Warning, "2026-12-21T09:14:27Z", "plain-word_1.2/x+y@z^"),
            "time=\"2026-12-21T09:14:27Z\" level=warning msg=plain-word_1.2/x+y@z^\n");
  EXPECT_EQ(Logger::keyValueLine(Level::Info, "t", "Recipe: a \"b\"\\c\nd"),
            "time=t level=info msg=\"Recipe: a \\\"b\\\"\\\\c\\nd\"\n");
  // An empty value gets no quotes.
  EXPECT_EQ(Logger::keyValueLine(Level::Error, "t", ""), "time=t level=error msg=\n");
  EXPECT_EQ(Logger::keyValueLine(Level::Info, "t", "é\a\v\x01\xff"), "time=t level=info msg=\"é\\a\\v\\x01\\xff\"\n");
}

TEST(LoggerFormat, Rfc3339Time) {
  // regex_match has to cover the whole text, so fractions of a second would fail.
  EXPECT_TRUE(std::regex_match(oak::base::rfc3339Now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

TEST(LoggerLevels, FilterByLevel) {
  Logger l(Level::Error);
  EXPECT_TRUE(l.enabled(Level::Error));
  EXPECT_FALSE(l.enabled(Level::Warning));
  EXPECT_TRUE(Logger(Level::Debug).enabled(Level::Debug));
}

// The one UTF-8 decoder the logger, the recipe loader and the manual page share.
TEST(Utf8, DecodesWellFormedSequencesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view text;
    size_t length;
    char32_t codePoint;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x80\xA2x", 3, U'\u2022'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\x80", 0, 0},          // a continuation byte opens nothing
      {"\xE2\x80", 0, 0},      // cut short at the end of the text
      {"\xE2" "a\xA2", 0, 0},  // broken by a byte that does not continue it
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    const auto u = oak::base::decodeUtf8(c.text, 0);
    EXPECT_EQ(u.length, c.length) << c.text;
    if (c.length) {
      EXPECT_EQ(u.codePoint, c.codePoint) << c.text;
    }
  }
}
