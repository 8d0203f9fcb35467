/*
 * Parses control-file text in two layers: parseParagraphs splits it into ordered fields, and
 * parseDpkgStatus picks the installed packages out of those paragraphs. The first malformed line
 * or entry fails the whole parse, so no partial list is returned.
 */
#include "sbom/control_file.h"

#include <algorithm>

#include "base/strings.h"

namespace oak::sbom {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  // Without this, a blank text would make substr start past the end and throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<std::string> Paragraph::get(std::string_view name) const {
  // The first match wins when a field is repeated.
  for (const auto& [field, value] : fields)
    if (base::equalsNoCase(field, name)) return value;
  return std::nullopt;
}

base::Result<std::vector<Paragraph>> parseParagraphs(std::string_view text) {
  std::vector<Paragraph> paragraphs;
  Paragraph current;
  size_t lineNo = 0;
  for (const auto line : base::splitLines(text)) {
    ++lineNo;
    // Runs of blank lines add no empty paragraphs. Past this point the line is not empty, which
    // line.front() needs.
    if (trim(line).empty()) {
      if (!current.fields.empty()) paragraphs.push_back(std::move(current));
      current = {};
      continue;
    }
    // Only a '#' in the first column is a comment; after a blank it is continuation text.
    if (line.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (current.fields.empty()) return base::failf("line {}: continuation line without a field", lineNo);
      // A lone "." stands for an empty line in a multi-line value.
      const std::string_view more = trim(line);
      current.fields.back().second += "\n";
      current.fields.back().second += more == "." ? std::string_view() : more;
      continue;
    }
    const size_t colon = line.find(':');
    // The trimmed name must keep its length, which refuses blanks around it: "Package : x" has its
    // colon at 8 but trims to 7. Later colons belong to the value.
    if (colon == std::string_view::npos || colon == 0 || trim(line.substr(0, colon)).size() != colon)
      return base::failf("line {}: expected \"Field: value\"", lineNo);
    current.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // The last paragraph may end without a blank line.
  if (!current.fields.empty()) paragraphs.push_back(std::move(current));
  return paragraphs;
}

base::Result<std::vector<DpkgPackage>> parseDpkgStatus(std::string_view text) {
  OAK_ASSIGN(const auto paragraphs, parseParagraphs(text));
  std::vector<DpkgPackage> packages;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    const Paragraph& p = paragraphs[i];
    const auto name = p.get("Package");
    if (!name || name->empty()) return base::failf("entry {}: no Package field", i + 1);
    // "want flag state": only the last word says whether the files are there.
    const std::string status = p.get("Status").value_or("");
    const auto lastSpace = status.rfind(' ');
    // "install ok installed" stays, "deinstall ok config-files" goes. Skipped entries may
    // therefore lack a Version or Architecture.
    if (lastSpace == std::string::npos || status.substr(lastSpace + 1) != "installed") continue;
    DpkgPackage package;
    package.name = *name;
    for (auto [field, target] : {std::pair{"Version", &package.version}, {"Architecture", &package.architecture}}) {
      const auto value = p.get(field);
      if (!value || value->empty()) return base::failf("package {}: no {} field", *name, field);
      *target = *value;
    }
    package.maintainer = p.get("Maintainer").value_or("");
    packages.push_back(std::move(package));
  }
  // Version as the last key keeps the order independent of the file's when name and architecture
  // are equal.
  std::sort(packages.begin(), packages.end(), [](const DpkgPackage& a, const DpkgPackage& b) {
    return std::tie(a.name, a.architecture, a.version) < std::tie(b.name, b.architecture, b.version);
  });
  return packages;
}

}  // namespace oak::sbom
