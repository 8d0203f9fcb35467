#pragma once
// Licenses of a package from its machine-readable copyright file, as SPDX license
// expressions.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace oak::sbom {

// The SPDX identifier for one license short name of a copyright file ("GPL-2+" ->
// "GPL-2.0-or-later", "Expat" -> "MIT"); a name SPDX has no identifier for becomes
// "LicenseRef-" and the name with every character but letters, digits, "." and "-"
// replaced by "-".
std::string spdxLicenseId(std::string_view name);

// One "License:" line ("GPL-2+ or Artistic, and BSD-3-clause") as an SPDX expression;
// a term with an exception ("GPL-2+ with OpenSSL exception") is one LicenseRef.
std::string spdxExpression(std::string_view licenseLine);

// Every license the file's Files paragraphs name, AND-ed, each once, in byte order;
// absent when the text is not in the machine-readable format or names none.
std::optional<std::string> declaredLicense(std::string_view copyrightText);

// The text the copyright file gives for each license that has no SPDX identifier, by
// its LicenseRef: a paragraph's License field past its first line (a "." line is a
// blank one). Empty when the file is not machine-readable.
std::map<std::string, std::string> licenseRefTexts(std::string_view copyrightText);

}  // namespace oak::sbom
