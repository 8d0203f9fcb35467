/*
 * Turns an exception from the CLI11 parser into one line for the user. The kind of exception is
 * tested by dynamic_cast, then the text of its message is picked apart to get at the option and
 * value. A message that does not have the expected wording falls through to the end and is passed
 * on as the parser's own first line.
 */
#include "cli/parse_errors.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace oak::cli {

namespace {

std::string firstLine(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// The parser names an option by all its names ("-w,--work-dir"); the long one reads best.
std::string optionName(const std::string& names) {
  std::string best = names;
  size_t start = 0;
  // For "-w,--work-dir" the first round keeps "-w" as a fallback and the second, from offset 3,
  // returns "--work-dir". With no long name the first one listed wins.
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    std::string one = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (one.rfind("--", 0) == 0) return one;
    if (start == 0) best = one;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return best;
}

}  // namespace

ParseFailure describeParseError(const CLI::ParseError& error, const std::vector<std::string>& unexpected, bool atRoot) {
  const std::string what = firstLine(error.what());
  if (dynamic_cast<const CLI::ExtrasError*>(&error) && !unexpected.empty()) {
    const std::string& token = unexpected.front();
    if (token.empty() || token[0] != '-') {
      if (atRoot) return {token, true};
      return {fmt::format("unexpected argument \"{}\"", token)};
    }
    // Cut at '=' so that "--colour=red" is reported as "--colour"; without '=' find gives npos and
    // the whole token stays.
    return {fmt::format("unknown option: {}", token.substr(0, token.find('=')))};
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    auto colon = what.find(':');
    if (colon != std::string::npos && what.find("required", colon) != std::string::npos)
      return {fmt::format("option needs a value: {}", optionName(what.substr(0, colon)))};
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error)) {
    // "Could not convert: -n,--num = abc" gives the name between prefix and " = ", and the value
    // "abc" after it.
    const std::string prefix = "Could not convert: ";
    auto eq = what.find(" = ");
    if (what.rfind(prefix, 0) == 0 && eq != std::string::npos)
      return {fmt::format("invalid value \"{}\" for {}", what.substr(eq + 3),
                          optionName(what.substr(prefix.size(), eq - prefix.size())))};
  }
  return {what};
}

}  // namespace oak::cli
