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
std::string percentEncoded(std::string_view text, std::string_view alsoKept = {}) {
  // `alsoKept` lists extra characters to leave alone: "1:2.3+b1" with ":" kept gives "1:2.3%2Bb1".
  std::string out;
  for (const char c : text) {
    // char may be signed; a negative value passed to isalnum is undefined, and it would not print
    // as two hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~' || alsoKept.find(c) != std::string_view::npos)
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Words that name a group of people in Debian's Maintainer fields.
bool namesAGroup(std::string_view name, std::string_view mail) {
  // These must be in lower case, since they are searched for in a lowered name.
  static constexpr std::string_view kWords[] = {"team",    "maintainers", "maintainer", "developers", "group",
                                                "project", "packagers",   "packaging",  "debian",     "committee"};
  // The words are found inside longer ones too, so "Maintainers" or "Subgroup" also marks a group.
  const std::string lower = lowered(name);
  for (const auto word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  // A list or tracker address is a team's even under a person-like name.
  const std::string address = lowered(mail);
  return address.find("lists.") != std::string::npos || address.starts_with("team+") ||
         address.find("@packages.debian.org") != std::string::npos || address.find("@qa.debian.org") != std::string::npos ||
         address.find("@release.debian.org") != std::string::npos;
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

// Reads as a sentence from left to right: `from` is the subject and `to` the object, so swapping
// them reverses the meaning.
json relationship(const std::string& from, const char* type, const std::string& to) {
  return {{"spdxElementId", from}, {"relationshipType", type}, {"relatedSpdxElement", to}};
}

// LicenseRef-* identifiers in `expression`.
void collectRefs(const std::string& expression, std::set<std::string>& refs) {
  for (size_t pos = expression.find("LicenseRef-"); pos != std::string::npos;
       pos = expression.find("LicenseRef-", pos + 1)) {
    // An identifier ends at a space or at the bracket that grouped() puts right after it: "(MIT OR
    // LicenseRef-A) AND LicenseRef-B" yields LicenseRef-A and LicenseRef-B.
    size_t end = pos;
    while (end < expression.size() && expression[end] != ' ' && expression[end] != ')') ++end;
    refs.insert(expression.substr(pos, end - pos));
  }
}

}  // namespace

// Different texts can give the same result: "a+b" and "a-b" both become "a-b". A caller that needs
// unique identifiers must see to that itself, as renderSpdx does.
std::string spdxIdText(std::string_view text) {
  std::string out;
  for (const char c : text) out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '-';
  return out;
}

// For example, libstdc++6 at version 1:2.3+b1 for amd64 gives
// "pkg:deb/debian/libstdc%2B%2B6@1:2.3%2Bb1?arch=amd64".
std::string debianPurl(const DpkgPackage& package) {
  return fmt::format("pkg:deb/debian/{}@{}?arch={}", percentEncoded(package.name),
                     percentEncoded(package.version, ":"), percentEncoded(package.architecture));
}

std::string supplierOf(std::string_view maintainer) {
  if (maintainer.empty()) return kNoAssertion;
  const auto open = maintainer.find('<');
  const auto close = maintainer.rfind('>');
  std::string_view name = maintainer;
  std::string_view mail;
  // Without a "<...>" pair the whole field is the name and the mail stays empty. With one, the
  // space before "<" is still on the name and is stripped below.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    name = maintainer.substr(0, open);
    mail = maintainer.substr(open + 1, close - open - 1);
  }
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const char* kind = namesAGroup(name, mail) ? "Organization" : "Person";
  if (mail.empty()) return fmt::format("{}: {}", kind, name);
  return fmt::format("{}: {} ({})", kind, name, mail);
}

namespace {

// Holds copies, so it may outlive the text it was split from. The digest is not kept, as ociPurl
// receives it separately.
struct Reference {
  std::string registry;    // empty when the reference names none
  std::string repository;  // the path after the registry
  std::string tag;
};

// "HOST[:PORT]/PATH[:TAG][@DIGEST]": the first part is a registry only when it has a dot,
// a colon or is "localhost", as container tools read it.
Reference splitReference(std::string_view reference) {
  Reference out;
  // The digest goes first: the colon in "sha256:HEX" would otherwise be taken below for the start
  // of a tag.
  if (const auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);
  const auto slash = reference.find('/');
  // Without a slash there is no registry to look for, so the colon in "debian:12" marks a tag and
  // not a port. "localhost:5000/a/b:1" splits into "localhost:5000", "a/b" and "1".
  if (slash != std::string_view::npos) {
    const std::string_view first = reference.substr(0, slash);
    if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost") {
      out.registry = std::string(first);
      reference = reference.substr(slash + 1);
    }
  }
  const auto colon = reference.rfind(':');
  // A colon with a slash somewhere after it is inside the path and starts no tag.
  if (colon != std::string_view::npos && reference.find('/', colon) == std::string_view::npos) {
    out.tag = std::string(reference.substr(colon + 1));
    reference = reference.substr(0, colon);
  }
  out.repository = std::string(reference);
  return out;
}

}  // namespace

std::string registryOf(std::string_view reference) {
  const Reference parts = splitReference(reference);
  // A port stays part of the result: "localhost:5000/a" gives "localhost:5000".
  return parts.registry.empty() ? "docker.io" : parts.registry;
}

// Traced for "debian:12" with digest "sha256:ab": the result is
// "pkg:oci/debian@sha256%3Aab?repository_url=docker.io/library/debian&tag=12".
std::string ociPurl(std::string_view reference, std::string_view digest) {
  const Reference parts = splitReference(reference);
  const auto slash = parts.repository.rfind('/');
  // The package name is only the last part of the path, in lower case; the full path goes into
  // repository_url.
  const std::string name = lowered(slash == std::string::npos ? parts.repository : parts.repository.substr(slash + 1));
  std::string out = "pkg:oci/" + percentEncoded(name);
  if (!digest.empty()) out += "@" + percentEncoded(digest);
  const std::string registry = parts.registry.empty() ? "docker.io" : parts.registry;
  std::string repository = parts.repository;
  // Docker Hub keeps its official images under "library/", which a short name such as "debian"
  // leaves out.
  if (parts.registry.empty() && repository.find('/') == std::string::npos) repository = "library/" + repository;
  out += "?repository_url=" + percentEncoded(registry + "/" + repository, "/:");
  if (!parts.tag.empty()) out += "&tag=" + percentEncoded(parts.tag);
  return out;
}

std::string renderSpdx(const SbomInput& input) {
  // nlohmann's json sorts object keys, so the order of assignments here does not show in the
  // output. Arrays keep the order in which they are filled.
  json doc = json::object();
  doc["spdxVersion"] = "SPDX-2.3";
  doc["dataLicense"] = "CC0-1.0";
  doc["SPDXID"] = "SPDXRef-DOCUMENT";
  doc["name"] = input.imageName;
  // Without a digest the URN ends in "unhashed" and depends on the image name alone.
  doc["documentNamespace"] =
      input.imageSha256.empty()
          ? fmt::format("urn:oakrune:spdx:{}:unhashed", percentEncoded(input.imageName))
          : fmt::format("urn:oakrune:spdx:{}:sha256:{}", percentEncoded(input.imageName), input.imageSha256);
  // The time comes from the caller, so a fixed epoch gives the same document again.
  doc["creationInfo"] = {{"created", base::utcTimestamp(input.created)},
                         {"creators", json::array({"Tool: oakrune-" + input.toolVersion})}};

  const std::string imageId = "SPDXRef-Image";
  const std::string baseId = "SPDXRef-BaseImage";
  json packages = json::array();
  json image = basePackage(imageId, input.imageName);
  image["packageFileName"] = input.imageFile;
  image["primaryPackagePurpose"] = "OPERATING_SYSTEM";
  // Whoever runs the build supplies the image; the recipe does not name them.
  image["supplier"] = kNoAssertion;
  // The recipe's version comes first, then the digest; with neither, the field is left out.
  if (!input.imageVersion.empty()) image["versionInfo"] = input.imageVersion;
  else if (!input.imageSha256.empty()) image["versionInfo"] = "sha256:" + input.imageSha256;
  if (!input.partitions.empty()) {
    std::string comment = "Partitions:";
    for (const auto& line : input.partitions) comment += "\n" + line;
    image["comment"] = comment;
  }
  // json::array keeps this a list, since nlohmann may read a bare braced list of string-led pairs
  // as an object.
  if (!input.imageSha256.empty())
    image["checksums"] = json::array({{{"algorithm", "SHA256"}, {"checksumValue", input.imageSha256}}});
  packages.push_back(std::move(image));

  json base = basePackage(baseId, input.baseImage);
  base["primaryPackagePurpose"] = "CONTAINER";
  // The registry that serves the base image is what supplied it to this build.
  base["supplier"] = "Organization: " + registryOf(input.baseImage);
  base["externalRefs"] = json::array({{{"referenceCategory", "PACKAGE-MANAGER"},
                                       {"referenceType", "purl"},
                                       {"referenceLocator", ociPurl(input.baseImage, input.baseDigest)}}});
  if (!input.baseDigest.empty()) {
    // The version keeps the whole "sha256:HEX", while the checksum takes what follows the 7
    // characters of the prefix. A digest of another algorithm is given as the version only.
    base["versionInfo"] = input.baseDigest;
    if (input.baseDigest.rfind("sha256:", 0) == 0)
      base["checksums"] = json::array({{{"algorithm", "SHA256"}, {"checksumValue", input.baseDigest.substr(7)}}});
  }
  packages.push_back(std::move(base));

  json relationships = json::array();
  relationships.push_back(relationship("SPDXRef-DOCUMENT", "DESCRIBES", imageId));
  relationships.push_back(relationship(imageId, "DESCENDANT_OF", baseId));

  // The LicenseRefs that license expressions really use. Only these are defined at the end, even
  // when refTexts holds texts for others.
  std::set<std::string> refs;
  std::map<std::string, std::string> refTexts;  // the first package's text of each
  std::set<std::string> usedIds;
  for (const auto& entry : input.packages) {
    const DpkgPackage& p = entry.package;
    // Different names can map to one identifier ("a+b", "a.b"): a number keeps them apart.
    std::string id = "SPDXRef-Package-deb-" + spdxIdText(p.name) + "-" + spdxIdText(p.architecture);
    // The first holder keeps the plain identifier and the next gets "-2": "a+b" and then "a-b" on
    // amd64 end in "a-b-amd64" and "a-b-amd64-2". The order of input.packages therefore decides
    // which one is numbered.
    for (int n = 2; usedIds.contains(id); ++n) id = fmt::format("SPDXRef-Package-deb-{}-{}-{}", spdxIdText(p.name),
                                                                 spdxIdText(p.architecture), n);
    usedIds.insert(id);
    json package = basePackage(id, p.name);
    package["versionInfo"] = p.version;
    package["supplier"] = supplierOf(p.maintainer);
    // A package without a license keeps the NOASSERTION set by basePackage.
    if (entry.license) {
      package["licenseDeclared"] = *entry.license;
      collectRefs(*entry.license, refs);
    }
    for (const auto& [ref, text] : entry.licenseTexts) refTexts.try_emplace(ref, text);
    package["externalRefs"] = json::array(
        {{{"referenceCategory", "PACKAGE-MANAGER"}, {"referenceType", "purl"}, {"referenceLocator", debianPurl(p)}}});
    packages.push_back(std::move(package));
    relationships.push_back(relationship(imageId, "CONTAINS", id));
  }
  doc["packages"] = std::move(packages);
  // The boot chain's binaries (systemd-boot, the kernel images) are what the firmware
  // checks: each is listed with the digest that was signed into place.
  if (!input.files.empty()) {
    json files = json::array();
    for (const auto& file : input.files) {
      std::string id = "SPDXRef-File-" + spdxIdText(file.path);
      for (int n = 2; usedIds.contains(id); ++n) id = fmt::format("SPDXRef-File-{}-{}", spdxIdText(file.path), n);
      usedIds.insert(id);
      files.push_back({{"SPDXID", id},
                       {"fileName", "./boot/efi/" + file.path},
                       {"fileTypes", json::array({"BINARY"})},
                       {"checksums", json::array({{{"algorithm", "SHA1"}, {"checksumValue", file.sha1}},
                                                  {{"algorithm", "SHA256"}, {"checksumValue", file.sha256}}})},
                       {"licenseConcluded", kNoAssertion},
                       {"copyrightText", kNoAssertion}});
      relationships.push_back(relationship(imageId, "CONTAINS", id));
    }
    doc["files"] = std::move(files);
  }
  // This must come after both loops, because each adds CONTAINS entries to the list that is moved
  // away here.
  doc["relationships"] = std::move(relationships);
  // Every LicenseRef used must be defined in the document.
  if (!refs.empty()) {
    json infos = json::array();
    for (const auto& ref : refs) {
      const auto text = refTexts.find(ref);
      // The name is the identifier without "LicenseRef-", which is 11 characters long.
      infos.push_back({{"licenseId", ref},
                       {"name", ref.substr(11)},
                       {"extractedText", text != refTexts.end() ? text->second
                                                                 : "The copyright file names this license without its text."}});
    }
    doc["hasExtractedLicensingInfos"] = std::move(infos);
  }
  // Text outside ASCII is written as it is. Bytes that are not valid UTF-8, which a maintainer
  // name or license text may hold, become the replacement character; the default handler would
  // throw and no document would be made.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace oak::sbom
