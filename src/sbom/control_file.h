#pragma once
// Debian control-file text (the dpkg status file, machine-readable copyright files):
// paragraphs of "Field: value" lines, continued by lines that start with a blank.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oak::sbom {

struct Paragraph {
  std::vector<std::pair<std::string, std::string>> fields;  // name as written, value
  // The value of `name` (compared without case): its first line, continuation
  // lines after a newline each, trimmed; absent when the field is not there.
  std::optional<std::string> get(std::string_view name) const;
};

// Every paragraph of `text`; "line N: ..." when a line is neither a field, a
// continuation nor blank. Comment lines ("#") are skipped.
base::Result<std::vector<Paragraph>> parseParagraphs(std::string_view text);

// One installed package of the dpkg database.
struct DpkgPackage {
  std::string name;
  std::string version;
  std::string architecture;
  std::string maintainer;  // may be empty
  bool operator==(const DpkgPackage&) const = default;
};

// The packages of a dpkg status file whose state is "installed", sorted by name,
// then architecture. A paragraph without Package, Version or Architecture is an
// error naming the package (or its line).
base::Result<std::vector<DpkgPackage>> parseDpkgStatus(std::string_view text);

}  // namespace oak::sbom
