#include "sbom/spdx.h"

#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/source_date.h"

namespace oak::sbom {

namespace {

using nlohmann::json;

constexpr const char* kNoAssertion = "NOASSERTION";

// What a package URL may hold as it is; everything else is percent-encoded.
std::string percentEncoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~') out += c;
    else out += fmt::format("%{:02X}", u);
  }
  return out;
}

// "Name <mail>" as an SPDX supplier; a maintainer is often a team, so an organization.
std::string supplier(const std::string& maintainer) {
  if (maintainer.empty()) return kNoAssertion;
  const auto open = maintainer.find('<');
  const auto close = maintainer.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return "Organization: " + maintainer;
  std::string name = maintainer.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return fmt::format("Organization: {} ({})", name, maintainer.substr(open + 1, close - open - 1));
}

json basePackage(const std::string& id, const std::string& name) {
  return {{"SPDXID", id},
          {"name", name},
          {"downloadLocation", kNoAssertion},
          {"filesAnalyzed", false},
          {"licenseConcluded", kNoAssertion},
          {"licenseDeclared", kNoAssertion},
          {"copyrightText", kNoAssertion}};
}

json relationship(const std::string& from, const char* type, const std::string& to) {
  return {{"spdxElementId", from}, {"relationshipType", type}, {"relatedSpdxElement", to}};
}

// LicenseRef-* identifiers in `expression`.
void collectRefs(const std::string& expression, std::set<std::string>& refs) {
  for (size_t pos = expression.find("LicenseRef-"); pos != std::string::npos;
       pos = expression.find("LicenseRef-", pos + 1)) {
    size_t end = pos;
    while (end < expression.size() && expression[end] != ' ' && expression[end] != ')') ++end;
    refs.insert(expression.substr(pos, end - pos));
  }
}

}  // namespace

std::string spdxIdText(std::string_view text) {
  std::string out;
  for (const char c : text) out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '-';
  return out;
}

std::string debianPurl(const DpkgPackage& package) {
  return fmt::format("pkg:deb/debian/{}@{}?arch={}", percentEncoded(package.name), percentEncoded(package.version),
                     percentEncoded(package.architecture));
}

std::string renderSpdx(const SbomInput& input) {
  json doc = json::object();
  doc["spdxVersion"] = "SPDX-2.3";
  doc["dataLicense"] = "CC0-1.0";
  doc["SPDXID"] = "SPDXRef-DOCUMENT";
  doc["name"] = input.imageName;
  doc["documentNamespace"] =
      input.imageSha256.empty()
          ? fmt::format("urn:oakrune:spdx:{}:unhashed", percentEncoded(input.imageName))
          : fmt::format("urn:oakrune:spdx:{}:sha256:{}", percentEncoded(input.imageName), input.imageSha256);
  doc["creationInfo"] = {{"created", base::utcTimestamp(input.created)},
                         {"creators", json::array({"Tool: oakrune-" + input.toolVersion})}};

  const std::string imageId = "SPDXRef-Image";
  const std::string baseId = "SPDXRef-BaseImage";
  json packages = json::array();
  json image = basePackage(imageId, input.imageName);
  image["packageFileName"] = input.imageFile;
  image["primaryPackagePurpose"] = "OPERATING-SYSTEM";
  if (!input.imageSha256.empty())
    image["checksums"] = json::array({{{"algorithm", "SHA256"}, {"checksumValue", input.imageSha256}}});
  packages.push_back(std::move(image));

  json base = basePackage(baseId, input.baseImage);
  base["primaryPackagePurpose"] = "CONTAINER";
  if (!input.baseDigest.empty()) {
    base["versionInfo"] = input.baseDigest;
    if (input.baseDigest.rfind("sha256:", 0) == 0)
      base["checksums"] = json::array({{{"algorithm", "SHA256"}, {"checksumValue", input.baseDigest.substr(7)}}});
  }
  packages.push_back(std::move(base));

  json relationships = json::array();
  relationships.push_back(relationship("SPDXRef-DOCUMENT", "DESCRIBES", imageId));
  relationships.push_back(relationship(imageId, "DESCENDANT_OF", baseId));

  std::set<std::string> refs;
  std::set<std::string> usedIds;
  for (const auto& entry : input.packages) {
    const DpkgPackage& p = entry.package;
    // Different names can map to one identifier ("a+b", "a.b"): a number keeps them apart.
    std::string id = "SPDXRef-Package-deb-" + spdxIdText(p.name) + "-" + spdxIdText(p.architecture);
    for (int n = 2; usedIds.contains(id); ++n) id = fmt::format("SPDXRef-Package-deb-{}-{}-{}", spdxIdText(p.name),
                                                                 spdxIdText(p.architecture), n);
    usedIds.insert(id);
    json package = basePackage(id, p.name);
    package["versionInfo"] = p.version;
    package["supplier"] = supplier(p.maintainer);
    if (entry.license) {
      package["licenseDeclared"] = *entry.license;
      collectRefs(*entry.license, refs);
    }
    package["externalRefs"] = json::array(
        {{{"referenceCategory", "PACKAGE-MANAGER"}, {"referenceType", "purl"}, {"referenceLocator", debianPurl(p)}}});
    packages.push_back(std::move(package));
    relationships.push_back(relationship(imageId, "CONTAINS", id));
  }
  doc["packages"] = std::move(packages);
  doc["relationships"] = std::move(relationships);
  // Every LicenseRef used must be defined in the document.
  if (!refs.empty()) {
    json infos = json::array();
    for (const auto& ref : refs)
      infos.push_back({{"licenseId", ref},
                       {"name", ref.substr(11)},
                       {"extractedText", "The license of this name in the package's machine-readable copyright file"}});
    doc["hasExtractedLicensingInfos"] = std::move(infos);
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace oak::sbom
