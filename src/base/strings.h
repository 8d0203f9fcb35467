#pragma once
// Small text helpers shared by the subsystems.

#include <string>
#include <string_view>
#include <vector>

namespace oak::base {

// The printed form of a list of texts: "[a b c]".
std::string formatList(const std::vector<std::string>& items);
std::string join(const std::vector<std::string>& items, std::string_view sep);
std::string trimSpace(std::string_view text);
std::vector<std::string> splitFields(std::string_view text);  // at runs of white space
std::string toLower(std::string_view text);

}  // namespace oak::base
