/*
 * Parses a size text into bytes: trims it, strips one unit suffix, reads the rest as a signed
 * integer and multiplies with an overflow check.
 */
#include "recipe/size.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace oak::recipe {

namespace {

struct Unit {
  std::string_view shortSuffix;
  std::string_view longSuffix;
  std::int64_t multiplier;
};

constexpr Unit kUnits[] = {
    {"K", "KB", 1024},
    {"M", "MB", 1048576},
    {"G", "GB", 1073741824},
    {"T", "TB", 1099511627776},
};

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void trimSuffix(std::string& text, std::string_view suffix) {
  if (endsWith(text, suffix)) text.resize(text.size() - suffix.size());
}

// A signed decimal integer: one optional sign, then digits only.
bool parseInt64(const std::string& text, std::int64_t& value) {
  size_t first = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Refuses a lone sign and the empty text, which also makes reading text[0] below valid.
  if (first == text.size()) return false;
  for (size_t i = first; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // from_chars knows the minus sign but not the plus sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, value);
  // A number outside 64 bits sets ec and is refused.
  return ec == std::errc() && stop == end;
}

}  // namespace

base::Result<std::int64_t> parseSize(std::string_view size) {
  const std::string trimmed = base::trimSpace(size);
  std::string number = trimmed;
  std::int64_t multiplier = 1;
  for (const auto& unit : kUnits) {
    // "5GB" becomes "5" with multiplier 1073741824. Suffixes are upper case only, and "5 G" fails
    // because the blank stays in the number.
    if (endsWith(number, unit.shortSuffix) || endsWith(number, unit.longSuffix)) {
      trimSuffix(number, unit.longSuffix);
      trimSuffix(number, unit.shortSuffix);
      multiplier = unit.multiplier;
      break;
    }
  }
  std::int64_t value = 0;
  if (!parseInt64(number, value)) return base::failf("invalid size value: {}", number);
  std::int64_t bytes = 0;
  // 8388608T is exactly 2^63, one more than fits, and is refused. Negative sizes pass; checkValue
  // is where they are turned down.
  if (__builtin_mul_overflow(value, multiplier, &bytes)) return base::failf("invalid size value: {}", trimmed);
  return bytes;
}

}  // namespace oak::recipe
