#include "base/source_date.h"

#include <charconv>
#include <ctime>

namespace oak::base {

Result<std::int64_t> parseSourceDateEpoch(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a leading "-", which an epoch never has.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end)
    return failf("invalid SOURCE_DATE_EPOCH \"{}\": not a whole number of seconds", text);
  // gmtime must be able to show it as a year of four digits.
  if (value > 253402300799) return failf("invalid SOURCE_DATE_EPOCH \"{}\": after the year 9999", text);
  return value;
}

std::string utcTimestamp(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace oak::base
