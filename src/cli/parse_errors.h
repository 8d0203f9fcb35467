#pragma once
// Turns the parser's exceptions into one-line messages of the tool's own.

#include <string>
#include <vector>

namespace CLI {
class ParseError;
}

namespace oak::cli {

struct ParseFailure {
  std::string message;          // for an unknown command: the command's name
  bool unknownCommand = false;
};

// `unexpected` is what the parser could not place; `atRoot` says that no command was chosen.
ParseFailure describeParseError(const CLI::ParseError& error, const std::vector<std::string>& unexpected, bool atRoot);

}  // namespace oak::cli
