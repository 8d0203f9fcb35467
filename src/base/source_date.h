#pragma once
// SOURCE_DATE_EPOCH: the one time a reproducible build may use.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace oak::base {

// The epoch from `text` (the variable's value): decimal seconds, no sign, no space.
Result<std::int64_t> parseSourceDateEpoch(std::string_view text);

// Seconds since 1970 as "YYYY-MM-DDThh:mm:ssZ".
std::string utcTimestamp(std::int64_t seconds);

}  // namespace oak::base
