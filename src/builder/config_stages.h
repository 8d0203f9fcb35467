#pragma once
// Build-time settings of the configuration stages.

#include <string_view>

namespace oak::builder {

// The sources stage's mirror when the recipe names none: set when the tool is
// built (from the build host's own APT sources); empty means there is no default.
std::string_view defaultMirror();

}  // namespace oak::builder
