// The sanitiser for outside text on its way to a terminal: what a terminal would act
// on is replaced, one U+FFFD each, and everything else passes byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "base/terminal_text.h"

using oak::base::terminalSafe;
using oak::base::TextLines;

namespace {
// These three bytes are valid UTF-8 and must themselves pass unchanged, or the second pass in the
// loop below would fail.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

// Only the control character of an escape sequence is replaced: ESC becomes U+FFFD and "[31m"
// stays as harmless-looking plain text. A well-formed but refused character gives one replacement,
// as with the three bytes of the bidi override, while broken UTF-8 gives one per byte, so the
// three-byte surrogate yields three.
TEST(TerminalSafe, ReplacesWhatATerminalActsOnAndKeepsTheRest) {
  const struct {
    // "one" is the result of the default mode, where a line end becomes a blank; "many" is that of
    // TextLines::Many, which keeps it as "\n". CR LF counts as a single line end in both, but a CR
    // alone is replaced.
    std::string what, text, one, many;
  } cases[] = {
      {"plain", "minimal 3/7 apt 12.5 MiB", "minimal 3/7 apt 12.5 MiB", "minimal 3/7 apt 12.5 MiB"},
      {"non-ASCII letters and emoji", "Grüße 密码 🚀", "Grüße 密码 🚀", "Grüße 密码 🚀"},
      {"tab", "a\tb", "a\tb", "a\tb"},
      {"line ends", "a\nb\r\nc", "a b c", "a\nb\nc"},
      {"bare CR", "ok\rEVIL", "ok" + R + "EVIL", "ok" + R + "EVIL"},
      {"C0: BEL, BS, NUL", std::string("a\x07" "b\x08" "c\0d", 7), "a" + R + "b" + R + "c" + R + "d",
       "a" + R + "b" + R + "c" + R + "d"},
      {"DEL", "a\x7f", "a" + R, "a" + R},
      {"CSI colour", "\x1b[31mred\x1b[0m", R + "[31mred" + R + "[0m", R + "[31mred" + R + "[0m"},
      {"OSC title", "\x1b]0;pwned\x07x", R + "]0;pwned" + R + "x", R + "]0;pwned" + R + "x"},
      {"OSC 8 link with ST", "\x1b]8;;http://x\x1b\\t", R + "]8;;http://x" + R + "\\t", R + "]8;;http://x" + R + "\\t"},
      {"C1 CSI and OSC as UTF-8", "\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c", R + "2J" + R + "0;t" + R,
       R + "2J" + R + "0;t" + R},
      {"C1 CSI as a bare byte", "\x9b" "2J", R + "2J", R + "2J"},
      {"bidi override", "abc\xe2\x80\xaeTXT.exe", "abc" + R + "TXT.exe", "abc" + R + "TXT.exe"},
      {"bidi embeddings and isolates", "\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9",
       R + R + R + R, R + R + R + R},
      {"neighbours of bidi stay", "\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},
      {"stray continuation", "a\x80z", "a" + R + "z", "a" + R + "z"},
      {"cut sequence", "a\xe2\x82", "a" + R + R, "a" + R + R},
      {"overlong slash", "\xc0\xaf", R + R, R + R},
      {"surrogate", "\xed\xa0\x80", R + R + R, R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R, R + R + R + R},
      {"invalid lead", "\xff\xfe", R + R, R + R},
  };
  // The NUL case reaches this loop whole because its string is built with an explicit length of 7;
  // a plain literal would end at the NUL.
  for (const auto& c : cases) {
    EXPECT_EQ(terminalSafe(c.text), c.one) << c.what;
    EXPECT_EQ(terminalSafe(c.text, TextLines::Many), c.many) << c.what;
    // What comes out is safe already: a second pass changes nothing.
    EXPECT_EQ(terminalSafe(c.one), c.one) << c.what;
  }
}
