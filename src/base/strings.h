#pragma once
// Small text helpers shared by the subsystems.

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace oak::base {

// The printed form of a list of texts: "[a b c]".
std::string formatList(const std::vector<std::string>& items);
std::string join(const std::vector<std::string>& items, std::string_view sep);
std::string trimSpace(std::string_view text);
std::vector<std::string> splitFields(std::string_view text);  // at runs of white space
// Every line of `text`, empty ones too, without their newline; a newline at the end
// ends the last line and starts none. The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);
std::string toLower(std::string_view text);
// The same text but for the case of ASCII letters.
bool equalsNoCase(std::string_view a, std::string_view b);

// `text` as a whole number in T's range: digits only (and a "-" first for a signed
// T), nothing before or after them. `out` is left as it was when not.
template <typename T>
bool parseWhole(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The UTF-8 sequence that starts at text[i]: its length in bytes and its code point.
// The length is 0 where no well-formed sequence starts (a stray byte, or a sequence
// cut short or broken by a byte that does not continue it).
struct Utf8Char {
  size_t length = 0;
  char32_t codePoint = 0;
};
Utf8Char decodeUtf8(std::string_view text, size_t i);

}  // namespace oak::base
