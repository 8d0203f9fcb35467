#pragma once
// Variants and variables, applied to the recipe's YAML before it is read into a Recipe:
// every later layer sees one plain recipe per image.

#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace oak::recipe {

// What the command line chose: --set NAME=VALUE in the order given, and --variant.
struct Selection {
  std::vector<std::pair<std::string, std::string>> sets;
  std::string variant;  // empty: the base recipe alone
};

// "NAME=VALUE" from --set, the name checked.
base::Result<std::pair<std::string, std::string>> parseSetting(std::string_view text);

// The names under `variants:`, in the file's order.
base::Result<std::vector<std::string>> variantNames(const YAML::Node& root);

// Merges the chosen variant onto the base, then replaces every ${NAME} in a text value;
// removes `variants:` and `variables:` from `root`. Gives each variable's value used.
base::Result<std::vector<std::pair<std::string, std::string>>> expandRoot(YAML::Node& root, const Selection& selection);

}  // namespace oak::recipe
