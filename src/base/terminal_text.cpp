#include "base/terminal_text.h"

#include "base/strings.h"

namespace oak::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Well-formed beyond what decodeUtf8 checks: the shortest form, no surrogate, at most U+10FFFF.
bool wellFormed(const Utf8Char& c) {
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  return c.length >= 1 && c.length <= 4 && c.codePoint >= kMinimum[c.length] &&
         !(c.codePoint >= 0xD800 && c.codePoint <= 0xDFFF) && c.codePoint <= 0x10FFFF;
}

bool acted(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string terminalSafe(std::string_view text, TextLines lines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text, i);
    if (!wellFormed(c)) {
      out += kReplacement;  // one for each stray byte, so nothing after it is swallowed
      ++i;
      continue;
    }
    const char32_t cp = c.codePoint;
    if (cp == '\t') {
      out += '\t';
    } else if (cp == '\n' || (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // CR LF is one line end; a bare CR would let a line overwrite what came before.
      if (cp == '\r') ++i;
      out += lines == TextLines::Many ? '\n' : ' ';
    } else if (acted(cp)) {
      out += kReplacement;
    } else {
      out.append(text, i, c.length);
    }
    i += c.length;
  }
  return out;
}

}  // namespace oak::base
