// Size texts: units in powers of 1024, case-sensitive, and what is rejected.
#include <gtest/gtest.h>

#include "recipe/size.h"

using oak::recipe::parseSize;

TEST(ParseSize, AcceptedTexts) {
  // K and KB mean the same, 1024 bytes, and white space around the text is dropped. 8388607T is
  // the largest whole number of T that fits: 2^63 - 2^40 bytes.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"5G", 5368709120},
      {"512MB", 536870912},
      {" 2T ", 2199023255552},
      {"100", 100},
      {"10KB", 10240},
      {"1536K", 1572864},
      {"3M", 3145728},
      {"1GB", 1073741824},
      {"1TB", 1099511627776},
      {"-1G", -1073741824},
      {"+7", 7},
      {"0", 0},
      {"\t8K\n", 8192},
      {"9223372036854775807", INT64_MAX},
      {"8388607T", 8388607LL * 1099511627776},
  };
  for (const auto& [text, bytes] : cases) {
    auto r = parseSize(text);
    // Stops at the first refused text, because the next line reads the value.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, bytes) << text;
  }
}

TEST(ParseSize, RejectedTextsNameWhatWasParsed) {
  // The message shows what is left once a known unit is removed: "5KK" gives "5K" and "KB" gives
  // nothing. When the multiplication overflows, the unit is kept: 8388608T would be 2^63, one more
  // than the maximum.
  const std::pair<const char*, const char*> cases[] = {
      {"5g", "invalid size value: 5g"},
      {"1.5G", "invalid size value: 1.5"},
      {"5 G", "invalid size value: 5 "},
      {"100B", "invalid size value: 100B"},
      {"KB", "invalid size value: "},
      {"", "invalid size value: "},
      {"+-5", "invalid size value: +-5"},
      {"-", "invalid size value: -"},
      {"0x10", "invalid size value: 0x10"},
      {"5KK", "invalid size value: 5K"},
      // Too large for a signed 64-bit byte count, before or after the unit.
      {"9223372036854775808", "invalid size value: 9223372036854775808"},
      {"99999999999T", "invalid size value: 99999999999T"},
      {"8388608T", "invalid size value: 8388608T"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parseSize(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}
