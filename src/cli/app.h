#pragma once
// The command tree: root with its process-wide options and the five subcommands.

#include <string>
#include <string_view>
#include <vector>

namespace oak::cli {

// Parses argv, runs the chosen command and returns the process exit status.
// Errors are printed the way the tool documents (framework line, usage, "Error: ..." line).
int runApp(int argc, char** argv);

// The manual page oakrune(1) of this command tree, dated `date`.
std::string manPageText(std::string_view date);

}  // namespace oak::cli
