#pragma once
// The one rule by which stage handlers read options: a value counts only when it
// has the kind asked for; anything else is absent and the default applies.

#include <optional>
#include <string>
#include <vector>

#include "recipe/value.h"

namespace oak::recipe {

std::optional<std::string> optString(const Map& options, const std::string& key);
std::optional<bool> optBool(const Map& options, const std::string& key);
// The string items of a list, in order; absent when the value is not a list.
std::optional<std::vector<std::string>> optStringList(const Map& options, const std::string& key);

// String option with a default that also replaces an empty string.
std::string stringOr(const Map& options, const std::string& key, const std::string& fallback);
bool boolOr(const Map& options, const std::string& key, bool fallback);
std::vector<std::string> stringListOr(const Map& options, const std::string& key,
                                      std::vector<std::string> fallback = {});

}  // namespace oak::recipe
