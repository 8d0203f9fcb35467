#pragma once
// Size texts of recipes: "5G", "512MB", "100" (bytes).

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace oak::recipe {

// K, M, G, T (or KB, MB, GB, TB) are powers of 1024; a bare number is bytes.
base::Result<std::int64_t> parseSize(std::string_view size);

}  // namespace oak::recipe
