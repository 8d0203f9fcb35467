#include "sbom/licenses.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/strings.h"
#include "sbom/control_file.h"
#include "sbom/spdx.h"

namespace oak::sbom {

namespace {

// One row of the table. The views point at string literals, so they stay valid for the whole run.
struct Known {
  std::string_view name;  // as copyright files write it, compared without case
  // Returned as spelled here whatever case the file used: "bsd-3-CLAUSE" gives "BSD-3-Clause".
  std::string_view id;
};

// The short names the copyright format lists, and the SPDX names files also use.
constexpr Known kKnown[] = {
    {"GPL-1", "GPL-1.0-only"},        {"GPL-1+", "GPL-1.0-or-later"},   {"GPL-2", "GPL-2.0-only"},
    {"GPL-2+", "GPL-2.0-or-later"},        {"GPL-3", "GPL-3.0-only"},        {"GPL-3+", "GPL-3.0-or-later"},
    {"LGPL-2", "LGPL-2.0-only"},           {"LGPL-2+", "LGPL-2.0-or-later"}, {"LGPL-2.1", "LGPL-2.1-only"},
    {"LGPL-2.1+", "LGPL-2.1-or-later"},    {"LGPL-3", "LGPL-3.0-only"},      {"LGPL-3+", "LGPL-3.0-or-later"},
    {"AGPL-3", "AGPL-3.0-only"},           {"AGPL-3+", "AGPL-3.0-or-later"}, {"GFDL-1.2", "GFDL-1.2-only"},
    {"GFDL-1.2+", "GFDL-1.2-or-later"},    {"GFDL-1.3", "GFDL-1.3-only"},    {"GFDL-1.3+", "GFDL-1.3-or-later"},
    {"GPL-2.0+", "GPL-2.0-or-later"},      {"GPL-3.0+", "GPL-3.0-or-later"}, {"LGPL-2.0+", "LGPL-2.0-or-later"},
    {"LGPL-3.0+", "LGPL-3.0-or-later"},    {"Expat", "MIT"},                 {"MIT", "MIT"},
    {"BSD-2-clause", "BSD-2-Clause"},      {"BSD-3-clause", "BSD-3-Clause"}, {"BSD-4-clause", "BSD-4-Clause"},
    {"Apache-2.0", "Apache-2.0"},          {"Apache-2", "Apache-2.0"},       {"Artistic", "Artistic-1.0-Perl"},
    {"Artistic-2.0", "Artistic-2.0"},      {"ISC", "ISC"},                   {"Zlib", "Zlib"},
    {"MPL-1.1", "MPL-1.1"},                {"MPL-2.0", "MPL-2.0"},           {"CC0-1.0", "CC0-1.0"},
    {"CC0", "CC0-1.0"},                    {"BSL-1.0", "BSL-1.0"},           {"PSF-2", "PSF-2.0"},
    {"Python-2.0", "Python-2.0"},          {"OpenSSL", "OpenSSL"},           {"curl", "curl"},
    {"FSFAP", "FSFAP"},                    {"FSFUL", "FSFUL"},               {"FSFULLR", "FSFULLR"},
    {"X11", "X11"},                        {"0BSD", "0BSD"},                 {"Unlicense", "Unlicense"},
    {"WTFPL", "WTFPL"},                    {"bzip2-1.0.6", "bzip2-1.0.6"},   {"PostgreSQL", "PostgreSQL"},
    {"Sleepycat", "Sleepycat"},            {"EPL-1.0", "EPL-1.0"},           {"EPL-2.0", "EPL-2.0"},
    {"CC-BY-3.0", "CC-BY-3.0"},            {"CC-BY-4.0", "CC-BY-4.0"},       {"CC-BY-SA-3.0", "CC-BY-SA-3.0"},
    {"CC-BY-SA-4.0", "CC-BY-SA-4.0"},      {"Unicode-DFS-2016", "Unicode-DFS-2016"},
    {"GPL-2.0-only", "GPL-2.0-only"},      {"GPL-2.0-or-later", "GPL-2.0-or-later"},
    {"GPL-3.0-only", "GPL-3.0-only"},      {"GPL-3.0-or-later", "GPL-3.0-or-later"},
    {"LGPL-2.1-only", "LGPL-2.1-only"},    {"LGPL-2.1-or-later", "LGPL-2.1-or-later"},
    {"LGPL-3.0-only", "LGPL-3.0-only"},    {"LGPL-3.0-or-later", "LGPL-3.0-or-later"},
    // Names on the SPDX list that copyright files write with SPDX's own spelling, or
    // with a deprecated identifier that has a current one.
    {"LGPL-2.0-only", "LGPL-2.0-only"},    {"LGPL-2.0-or-later", "LGPL-2.0-or-later"},
    {"GPL-2.0", "GPL-2.0-only"},           {"GPL-3.0", "GPL-3.0-only"},      {"LGPL-2.0", "LGPL-2.0-only"},
    {"BSD-2-Clause-NetBSD", "BSD-2-Clause"}, {"BSD-4-Clause-UC", "BSD-4-Clause-UC"},
    {"Beerware", "Beerware"},              {"Latex2e", "Latex2e"},           {"Ms-PL", "MS-PL"},
    {"TCP-wrappers", "TCP-wrappers"},      {"MPL-2", "MPL-2.0"},
    {"AFL-1.1", "AFL-1.1"},                {"AFL-1.2", "AFL-1.2"},           {"AFL-2.0", "AFL-2.0"},
    {"AFL-2.1", "AFL-2.1"},                {"AFL-3.0", "AFL-3.0"},           {"OFL-1.1", "OFL-1.1"},
    {"LPPL-1.3c", "LPPL-1.3c"},            {"HPND", "HPND"},                 {"NTP", "NTP"},
    {"IJG", "IJG"},                        {"libtiff", "libtiff"},           {"Libpng", "Libpng"},
    {"MIT-0", "MIT-0"},                    {"MIT-CMU", "MIT-CMU"},           {"Vim", "Vim"},
    {"Ruby", "Ruby"},                      {"BSD-1-Clause", "BSD-1-Clause"}, {"MirOS", "MirOS"},
    {"Info-ZIP", "Info-ZIP"},              {"Artistic-1.0", "Artistic-1.0"}, {"ICU", "ICU"},
    {"SSH-OpenSSH", "SSH-OpenSSH"},        {"SSH-short", "SSH-short"},       {"Spencer-86", "Spencer-86"},
    {"Spencer-94", "Spencer-94"},          {"TCL", "TCL"},                   {"NCSA", "NCSA"},
    {"W3C", "W3C"},                        {"MPL-1.0", "MPL-1.0"},           {"CDDL-1.0", "CDDL-1.0"},
    {"Sendmail", "Sendmail"},              {"OLDAP-2.8", "OLDAP-2.8"},       {"PHP-3.01", "PHP-3.01"},
};

// Splits at spaces and tabs and yields no empty words, so a blank text gives an empty vector. The
// results are views into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; the npos found there is capped to the text's length.
    const size_t end = std::min(text.find_first_of(" \t", start), text.size());
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

// Puts one space between words, however many blanks the source had, so a name spaced differently
// still finds the same table row or LicenseRef.
std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " ") + std::string(part);
  return out;
}

// One comma-free part: terms joined by "and"/"or"; SPDX gives AND the higher
// precedence, as the copyright format does.
std::string convertPart(std::string_view part) {
  // Words gather in `term` until an operator or the end closes it, which keeps a name of several
  // words whole. "GPL-2+ or Artistic" gives "GPL-2.0-or-later", then " OR ", then
  // "Artistic-1.0-Perl".
  std::string out;
  std::vector<std::string_view> term;
  auto flush = [&] {
    if (!term.empty()) out += spdxLicenseId(join(term));
    term.clear();
  };
  for (const auto word : words(part)) {
    if (base::equalsNoCase(word, "and") || base::equalsNoCase(word, "or")) {
      flush();
      // An operator with nothing before it is dropped, so "and MIT" gives "MIT".
      if (!out.empty()) out += base::equalsNoCase(word, "and") ? " AND " : " OR ";
    } else {
      term.push_back(word);
    }
  }
  // No operator follows the last term; without this call it would be lost.
  flush();
  return out;
}

bool compound(std::string_view expression) { return expression.find(' ') != std::string_view::npos; }

std::string grouped(const std::string& expression) {
  return compound(expression) ? "(" + expression + ")" : expression;
}

}  // namespace

// Compares the whole name, so a name with an exception misses the "GPL-2+" row: "GPL-2+ with
// OpenSSL exception" becomes "LicenseRef-GPL-2--with-OpenSSL-exception".
std::string spdxLicenseId(std::string_view name) {
  for (const auto& known : kKnown)
    if (base::equalsNoCase(known.name, name))
      return std::string(known.id);
  return "LicenseRef-" + spdxIdText(name);
}

std::string spdxExpression(std::string_view licenseLine) {
  // A comma closes what comes before it: "A or B, and C" is "(A OR B) AND C". A comma
  // not followed by "and" or "or" belongs to a name ("GPL-2+ with Font exception, 2").
  std::vector<std::string_view> parts;
  // The bound is `<=` so that an empty line still gives one empty part, which parts.front() below
  // relies on.
  for (size_t pos = 0; pos <= licenseLine.size();) {
    const size_t comma = std::min(licenseLine.find(',', pos), licenseLine.size());
    parts.push_back(licenseLine.substr(pos, comma - pos));
    pos = comma + 1;
  }
  // A single part that does not start with an operator cancels the split for the whole line.
  // "GPL-2+ with Font exception, 2" is then one term, "LicenseRef-GPL-2--with-Font-exception--2".
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto first = words(parts[i]);
    if (first.empty() || !(base::equalsNoCase(first.front(), "and") || base::equalsNoCase(first.front(), "or")))
      return convertPart(licenseLine);
  }
  // Parts join from left to right, with what is already built put in brackets: "A or B, and C, or
  // D" nests as "((A OR B) AND C) OR D".
  std::string out = convertPart(parts.front());
  for (size_t i = 1; i < parts.size(); ++i) {
    // The loop above made sure each part here has a first word. The view points into licenseLine,
    // not into the temporary vector, so it stays valid.
    const std::string_view op = words(parts[i]).front();
    const std::string rest = convertPart(parts[i].substr(parts[i].find(op) + op.size()));
    // An operator with no term after it adds nothing: "MIT, and" stays "MIT".
    if (rest.empty()) continue;
    // `out` is empty when the line starts with a comma; the operator then has no left side and is
    // left out.
    out = out.empty() ? rest : grouped(out) + (base::equalsNoCase(op, "or") ? " OR " : " AND ") + grouped(rest);
  }
  return out;
}

std::optional<std::string> declaredLicense(std::string_view copyrightText) {
  auto paragraphs = parseParagraphs(copyrightText);
  if (!paragraphs || paragraphs->empty()) return std::nullopt;
  const auto format = paragraphs->front().get("Format");
  if (!format || format->find("copyright-format") == std::string::npos) return std::nullopt;
  // Repeats are removed after conversion, so "Expat" in one paragraph and "MIT" in another count
  // once. The set's order also makes the result independent of the order of paragraphs.
  std::set<std::string> expressions;
  for (const auto& p : *paragraphs) {
    // A License paragraph without Files only supplies text, so it does not count as a declaration.
    if (!p.get("Files")) continue;
    const auto license = p.get("License");
    if (!license) continue;
    // The lines after the first are the license text. Without a newline, find gives npos and
    // substr takes the whole field.
    const std::string line = license->substr(0, license->find('\n'));
    if (std::string expression = spdxExpression(line); !expression.empty()) expressions.insert(std::move(expression));
  }
  if (expressions.empty()) return std::nullopt;
  std::string out;
  // Brackets are needed only beside another expression: "GPL-2.0-or-later OR Artistic-1.0-Perl"
  // with "MIT" gives "(GPL-2.0-or-later OR Artistic-1.0-Perl) AND MIT".
  for (const auto& e : expressions) out += (out.empty() ? "" : " AND ") + (expressions.size() > 1 ? grouped(e) : e);
  return out;
}

std::map<std::string, std::string> licenseRefTexts(std::string_view copyrightText) {
  std::map<std::string, std::string> texts;
  auto paragraphs = parseParagraphs(copyrightText);
  if (!paragraphs || paragraphs->empty()) return texts;
  const auto format = paragraphs->front().get("Format");
  if (!format || format->find("copyright-format") == std::string::npos) return texts;
  // Paragraphs without Files count here, unlike in declaredLicense, since a text often stands in a
  // License paragraph of its own.
  for (const auto& p : *paragraphs) {
    const auto license = p.get("License");
    if (!license) continue;
    const size_t newline = license->find('\n');
    if (newline == std::string::npos) continue;
    // The first line is taken as one name and not split at "and" or "or". It is trimmed first
    // because a blank left at its end would become "-" and change the identifier.
    const std::string id = spdxLicenseId(base::trimSpace(std::string_view(*license).substr(0, newline)));
    if (!id.starts_with("LicenseRef-")) continue;
    std::string text;
    for (const auto line : base::splitLines(std::string_view(*license).substr(newline + 1)))
      text += (line == "." ? std::string_view() : line), text += '\n';
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) texts.try_emplace(id, std::move(text));
  }
  return texts;
}

}  // namespace oak::sbom
