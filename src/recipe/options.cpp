/*
 * Looks up stage options by key and kind, giving nullopt both for a missing key and for a value of
 * another kind. The Or functions put a default on top of the opt ones, so handlers get a usable
 * value and no error.
 */
#include "recipe/options.h"

namespace oak::recipe {

std::optional<std::string> optString(const Map& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  if (const auto* s = it->second.asString()) return *s;
  return std::nullopt;
}

std::optional<bool> optBool(const Map& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  if (const auto* b = it->second.asBool()) return *b;
  return std::nullopt;
}

std::optional<std::vector<std::string>> optStringList(const Map& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  const auto* l = it->second.asList();
  if (!l) return std::nullopt;
  std::vector<std::string> out;
  // Items that are not strings are dropped, so a list of numbers gives an empty vector, not
  // nullopt.
  for (const auto& item : *l)
    if (const auto* s = item.asString()) out.push_back(*s);
  return out;
}

std::string stringOr(const Map& options, const std::string& key, const std::string& fallback) {
  auto s = optString(options, key);
  return (s && !s->empty()) ? *s : fallback;
}

bool boolOr(const Map& options, const std::string& key, bool fallback) {
  return optBool(options, key).value_or(fallback);
}

std::vector<std::string> stringListOr(const Map& options, const std::string& key, std::vector<std::string> fallback) {
  auto l = optStringList(options, key);
  // An empty list counts as given and wins over the fallback, unlike an empty string in stringOr.
  return l ? *l : std::move(fallback);
}

}  // namespace oak::recipe
