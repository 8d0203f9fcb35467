#pragma once
// The command tree: root with its process-wide options and the five subcommands.

#include <string>
#include <vector>

namespace oak::cli {

// Parses argv, runs the chosen command and returns the process exit status.
// Errors are printed the way the tool documents (framework line, usage, "Error: ..." line).
int runApp(int argc, char** argv);

}  // namespace oak::cli
