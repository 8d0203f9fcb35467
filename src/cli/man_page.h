#pragma once
// The manual page oakrune(1) in roff (man macros), made from the same command tree
// as the help, usage and completion texts.

#include <string>
#include <string_view>

#include "cli/command_tree.h"

namespace oak::cli {

// Text made safe for a roff line: backslash as \e, '-' as \-, '"' as \(dq, a '.' or '\''
// that would open a line guarded by \&, and every non-ASCII character as \[uXXXX].
std::string roffEscape(std::string_view text);

// The whole page; `date` goes into the title line as given (may be empty).
std::string manPage(const CommandTree& tree, std::string_view version, std::string_view date);

}  // namespace oak::cli
