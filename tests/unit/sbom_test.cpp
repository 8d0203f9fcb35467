// The SBOM: the dpkg status parser, licenses from copyright files, the SPDX document,
// reading a tree, and the SOURCE_DATE_EPOCH reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "base/source_date.h"
#include "base/temp_dir.h"
#include "sbom/control_file.h"
#include "sbom/image_sbom.h"
#include "sbom/licenses.h"
#include "sbom/spdx.h"

namespace fs = std::filesystem;
using namespace oak::sbom;

namespace {

// Shaped like a real status file: multi-line fields, "." lines, a removed package
// that kept its configuration, one name in two architectures, unsorted.
constexpr std::string_view kStatus =
    "Package: zlib1g\n"
    "Status: install ok installed\n"
    "Priority: optional\n"
    "Architecture: amd64\n"
    "Multi-Arch: same\n"
    "Source: zlib\n"
    "Version: 1:1.3.dfsg-3.1\n"
    "Maintainer: Mark Brown <broonie@debian.org>\n"
    "Description: compression library - runtime\n"
    " zlib is a library implementing the deflate compression method.\n"
    " .\n"
    " Second paragraph.\n"
    "\n"
    "Package: old-tool\n"
    "Status: deinstall ok config-files\n"
    "Architecture: amd64\n"
    "Version: 0.9\n"
    "Conffiles:\n"
    " /etc/old-tool.conf 0123456789abcdef\n"
    "\n"
    "package: libstdc++6\n"
    "status: install ok installed\n"
    "architecture: amd64\n"
    "version: 12.2.0-14+deb12u1\n"
    "\n"
    "\n"
    "Package: zlib1g\n"
    "Status: install ok installed\n"
    "Architecture: i386\n"
    "Version: 1:1.3.dfsg-3.1\n"
    "Maintainer: Mark Brown <broonie@debian.org>\n";

}  // namespace

// Four paragraphs go in and three packages come out, because old-tool is no longer installed and
// only its configuration is left. The order is by name and then architecture, not that of the
// file. Field names match in any case, as the lower-case libstdc++6 entry needs, and a missing
// Maintainer becomes an empty text rather than an error.
TEST(SbomDpkgStatus, InstalledPackagesSortedWithTheirFields) {
  auto packages = parseDpkgStatus(kStatus);
  ASSERT_TRUE(packages) << packages.error().message();
  const std::vector<DpkgPackage> want{
      {"libstdc++6", "12.2.0-14+deb12u1", "amd64", ""},
      {"zlib1g", "1:1.3.dfsg-3.1", "amd64", "Mark Brown <broonie@debian.org>"},
      {"zlib1g", "1:1.3.dfsg-3.1", "i386", "Mark Brown <broonie@debian.org>"},
  };
  EXPECT_EQ(*packages, want);
  // An empty status is a valid one with no packages.
  EXPECT_TRUE(parseDpkgStatus("")->empty());
}

// parseParagraphs is the layer below parseDpkgStatus: it splits fields and joins continuation
// lines but does not judge the entries, so the removed package is still among them.
TEST(SbomDpkgStatus, MultiLineValuesAndBadLines) {
  auto paragraphs = parseParagraphs(kStatus);
  ASSERT_TRUE(paragraphs);
  // The two blank lines after libstdc++6 separate paragraphs just as one does; they must not
  // produce an empty fifth entry.
  ASSERT_EQ(paragraphs->size(), 4u);
  // Each continuation line loses its one leading space, and a line holding only "." stands for an
  // empty line, hence the two newlines before the second paragraph.
  EXPECT_EQ(paragraphs->front().get("description"),
            "compression library - runtime\nzlib is a library implementing the deflate compression method.\n\n"
            "Second paragraph.");
  // Nothing follows the colon of Conffiles, so the value starts with an empty first line, and the
  // newline after it is kept.
  EXPECT_EQ((*paragraphs)[1].get("Conffiles"), "\n/etc/old-tool.conf 0123456789abcdef");
  EXPECT_FALSE(paragraphs->front().get("Depends"));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The first three texts break the syntax and are reported by line. The others are well formed
  // but lack a needed field, so they are reported by package name, or by entry number when the
  // name itself is missing. A field that is present but empty, like the last Architecture, counts
  // as missing.
  for (const auto& c : std::initializer_list<Case>{
           {"Package: a\nno colon here\n", "line 2: expected \"Field: value\""},
           {" leading continuation\n", "line 1: continuation line without a field"},
           {"Package : a\n", "line 1: expected \"Field: value\""},
           {"Status: install ok installed\nVersion: 1\n", "entry 1: no Package field"},
           {"Package: a\nStatus: install ok installed\nArchitecture: all\n", "package a: no Version field"},
           {"Package: a\nStatus: install ok installed\nVersion: 1\nArchitecture:\n", "package a: no Architecture field"},
       }) {
    auto r = parseDpkgStatus(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SbomLicenses, CopyrightNamesBecomeSpdxExpressions) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"GPL-2+", "GPL-2.0-or-later"},
           {"lgpl-2.1", "LGPL-2.1-only"},
           {"Expat", "MIT"},
           {"BSD-3-clause", "BSD-3-Clause"},
           {"GPL-2+ or Artistic", "GPL-2.0-or-later OR Artistic-1.0-Perl"},
           {"GPL-2+ or Artistic and BSD-3-clause", "GPL-2.0-or-later OR Artistic-1.0-Perl AND BSD-3-Clause"},
           {"GPL-2+ or Artistic, and BSD-3-clause", "(GPL-2.0-or-later OR Artistic-1.0-Perl) AND BSD-3-Clause"},
           {"public-domain", "LicenseRef-public-domain"},
           {"GPL-2+ with OpenSSL exception", "LicenseRef-GPL-2--with-OpenSSL-exception"},
           {"GPL-3+ with Font exception, version 2", "LicenseRef-GPL-3--with-Font-exception--version-2"},
           {"", ""},
       }) {
    EXPECT_EQ(spdxExpression(c.line), c.want) << c.line;
  }
}

TEST(SbomLicenses, OnlyMachineReadableFilesDeclareLicenses) {
  constexpr std::string_view kCopyright =
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
      "Upstream-Name: demo\n"
      "\n"
      "Files: *\n"
      "Copyright: 2020 Someone\n"
      "License: GPL-2+\n"
      "\n"
      "Files: lib/*\n"
      "Copyright: 2021 Other\n"
      "License: BSD-3-clause or Expat\n"
      "\n"
      "Files: debian/*\n"
      "License: GPL-2+\n"
      "\n"
      "License: Zlib\n"
      " The text of a license named only here counts for no files.\n";
  // The licenses of the three Files paragraphs are joined with AND. GPL-2+ appears twice but
  // counts once, the terms are in sorted order rather than the file's, and the one holding an OR
  // gets parentheses so that the AND cannot split it.
  EXPECT_EQ(declaredLicense(kCopyright), "(BSD-3-Clause OR MIT) AND GPL-2.0-or-later");
  EXPECT_EQ(declaredLicense("Format: copyright-format/1.0\n\nFiles: *\nLicense: ISC\n"), "ISC");
  // Free-form text, or a machine-readable header with no Files paragraph, names nothing.
  EXPECT_FALSE(declaredLicense("This is demo, written by Someone.\n\nLicense: GPL-2\n"));
  // The header alone makes the file machine-readable, but without a Files paragraph the result is
  // no value, not an empty expression.
  EXPECT_FALSE(declaredLicense("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  EXPECT_FALSE(declaredLicense(""));
}

TEST(SbomSpdx, SuppliersAndPackageUrls) {
  // Neither "Ncurses" nor "Solo" says what it is. The first is an organization through its
  // packages.debian.org address; the second has no address and falls back to a person.
  const std::pair<std::string, std::string> suppliers[] = {
      {"Chris Example <zeha@debian.org>", "Person: Chris Example (zeha@debian.org)"},
      {"Debian Python Team <team+python@tracker.debian.org>",
       "Organization: Debian Python Team (team+python@tracker.debian.org)"},
      {"GNU Libc Maintainers <debian-glibc@lists.debian.org>",
       "Organization: GNU Libc Maintainers (debian-glibc@lists.debian.org)"},
      {"Ncurses <ncurses@packages.debian.org>", "Organization: Ncurses (ncurses@packages.debian.org)"},
      {"Solo", "Person: Solo"},
      {"", "NOASSERTION"},
  };
  for (const auto& [maintainer, want] : suppliers) EXPECT_EQ(supplierOf(maintainer), want) << maintainer;

  const std::string digest = "sha256:" + std::string(64, 'e');
  const std::string hex = std::string(64, 'e');
  const std::tuple<std::string, std::string, std::string> oci[] = {
      {"debian:trixie", digest, "pkg:oci/debian@sha256%3A" + hex + "?repository_url=docker.io/library/debian&tag=trixie"},
      {"127.0.0.1:5000/Team/App:1.0", "", "pkg:oci/app?repository_url=127.0.0.1:5000/Team/App&tag=1.0"},
      {"localhost/x@" + digest, digest, "pkg:oci/x@sha256%3A" + hex + "?repository_url=localhost/x"},
      {"quay.io/org/img", digest, "pkg:oci/img@sha256%3A" + hex + "?repository_url=quay.io/org/img"},
  };
  for (const auto& [reference, d, want] : oci) EXPECT_EQ(ociPurl(reference, d), want) << reference;
  EXPECT_EQ(registryOf("debian:trixie"), "docker.io");
  EXPECT_EQ(registryOf("127.0.0.1:5000/debian:trixie"), "127.0.0.1:5000");
  EXPECT_EQ(debianPurl({"libc6", "2.41-12", "amd64", ""}), "pkg:deb/debian/libc6@2.41-12?arch=amd64");
  // The colon after a version's epoch stays as it is in a Debian package URL, unlike the one in
  // the image digest above, which becomes %3A.
  EXPECT_EQ(debianPurl({"login", "1:4.17.4-2", "amd64", ""}), "pkg:deb/debian/login@1:4.17.4-2?arch=amd64");
}

TEST(SbomLicenses, TextsOfLicenseRefsComeFromTheCopyrightFile) {
  constexpr std::string_view kCopyright =
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
      "\n"
      "Files: *\n"
      "License: public-domain and GPL-2+\n"
      "\n"
      "License: public-domain\n"
      " Anyone may use this.\n"
      " .\n"
      " No warranty.\n"
      "\n"
      "License: GPL-2+\n"
      " The GPL text.\n"
      "\n"
      "License: Beerware\n"
      " Buy a beer.\n";
  EXPECT_EQ(licenseRefTexts(kCopyright),
            (std::map<std::string, std::string>{{"LicenseRef-public-domain", "Anyone may use this.\n\nNo warranty."}}));
  // Without the Format header the file is free-form, and a License paragraph in it is not read.
  EXPECT_TRUE(licenseRefTexts("License: x\n text\n").empty());
  // Names on the SPDX list are no LicenseRef, whatever their case or deprecated spelling.
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"Beerware", "Beerware"}, {"ms-pl", "MS-PL"}, {"GPL-2.0", "GPL-2.0-only"},
           {"BSD-2-clause-NetBSD", "BSD-2-Clause"}, {"LGPL-2.0-or-later", "LGPL-2.0-or-later"},
           {"BSD-4-clause-UC", "BSD-4-Clause-UC"}, {"TCP-wrappers", "TCP-wrappers"}})
    EXPECT_EQ(spdxLicenseId(name), id) << name;
}

TEST(SbomSpdx, DocumentForASmallImage) {
  // The three packages cover different gaps: one with every field, one with neither maintainer nor
  // license, and one whose license needs its text in the document. The first name and version hold
  // characters that identifiers and package URLs cannot take unchanged.
  SbomInput input{.imageName = "web",
                  .imageVersion = "2.4",
                  .imageFile = "web.img",
                  .imageSha256 = std::string(64, 'a'),
                  .baseImage = "127.0.0.1:5000/debian:trixie",
                  .baseDigest = "sha256:" + std::string(64, 'b'),
                  .created = 1700000000,
                  .toolVersion = "1.2.3",
                  .packages = {{{"a+b", "1:2.0+x~1", "amd64", "Team X <x@example.org>"}, "GPL-2.0-or-later"},
                               {{"a.b", "3", "all", ""}, std::nullopt},
                               {{"tool", "1", "amd64", "Solo"},
                                "LicenseRef-public-domain AND MIT",
                                {{"LicenseRef-public-domain", "Free for any use.\n\nNo warranty."}}}}};
  const std::string text = renderSpdx(input);
  ASSERT_EQ(text.back(), '\n');
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["spdxVersion"], "SPDX-2.3");
  EXPECT_EQ(doc["dataLicense"], "CC0-1.0");
  EXPECT_EQ(doc["SPDXID"], "SPDXRef-DOCUMENT");
  EXPECT_EQ(doc["name"], "web");
  // The namespace has to be unique per document, yet a random one would break reproducible output.
  // It is therefore built from the image's name and digest.
  EXPECT_EQ(doc["documentNamespace"], "urn:oakrune:spdx:web:sha256:" + std::string(64, 'a'));
  // The time comes from the input and not from the clock: 1700000000 is 19675 whole days plus
  // 80000 seconds, which is 22:13:20.
  EXPECT_EQ(doc["creationInfo"]["created"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(doc["creationInfo"]["creators"], nlohmann::json::array({"Tool: oakrune-1.2.3"}));

  const auto& packages = doc["packages"];
  // The image, its base and the three Debian packages, in that order; the indexes used below
  // depend on it.
  ASSERT_EQ(packages.size(), 5u);
  EXPECT_EQ(packages[0]["SPDXID"], "SPDXRef-Image");
  EXPECT_EQ(packages[0]["checksums"][0]["checksumValue"], std::string(64, 'a'));
  EXPECT_EQ(packages[0]["primaryPackagePurpose"], "OPERATING_SYSTEM");
  EXPECT_EQ(packages[0]["versionInfo"], "2.4");
  EXPECT_EQ(packages[0]["supplier"], "NOASSERTION");
  EXPECT_EQ(packages[1]["primaryPackagePurpose"], "CONTAINER");
  // The base image names no maintainer, so the registry it was pulled from stands as the supplier,
  // port included.
  EXPECT_EQ(packages[1]["supplier"], "Organization: 127.0.0.1:5000");
  EXPECT_EQ(packages[1]["externalRefs"][0]["referenceLocator"],
            "pkg:oci/debian@sha256%3A" + std::string(64, 'b') + "?repository_url=127.0.0.1:5000/debian&tag=trixie");
  EXPECT_EQ(packages[1]["SPDXID"], "SPDXRef-BaseImage");
  EXPECT_EQ(packages[1]["name"], "127.0.0.1:5000/debian:trixie");
  EXPECT_EQ(packages[1]["versionInfo"], "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(packages[1]["checksums"][0]["algorithm"], "SHA256");
  EXPECT_EQ(packages[1]["checksums"][0]["checksumValue"], std::string(64, 'b'));

  const auto& first = packages[2];
  EXPECT_EQ(first["name"], "a+b");
  EXPECT_EQ(first["versionInfo"], "1:2.0+x~1");
  EXPECT_EQ(first["supplier"], "Organization: Team X (x@example.org)");
  EXPECT_EQ(first["licenseDeclared"], "GPL-2.0-or-later");
  EXPECT_EQ(first["externalRefs"][0]["referenceType"], "purl");
  // A plus is written as %2B in a package URL, while the colon and the tilde stay. The versionInfo
  // above keeps the version exactly as dpkg has it.
  EXPECT_EQ(first["externalRefs"][0]["referenceLocator"], "pkg:deb/debian/a%2Bb@1:2.0%2Bx~1?arch=amd64");
  EXPECT_EQ(packages[3]["supplier"], "NOASSERTION");
  EXPECT_EQ(packages[3]["licenseDeclared"], "NOASSERTION");
  EXPECT_EQ(packages[4]["supplier"], "Person: Solo");

  // Every identifier is unique, and each package is contained once.
  std::set<std::string> ids;
  for (const auto& p : packages) EXPECT_TRUE(ids.insert(p["SPDXID"]).second) << p["SPDXID"];
  // A multiset, because a plain set would hide a package listed as contained twice.
  std::multiset<std::string> contained;
  bool describes = false;
  for (const auto& r : doc["relationships"]) {
    if (r["relationshipType"] == "DESCRIBES")
      describes = r["spdxElementId"] == "SPDXRef-DOCUMENT" && r["relatedSpdxElement"] == "SPDXRef-Image";
    if (r["relationshipType"] == "CONTAINS" && r["spdxElementId"] == "SPDXRef-Image")
      contained.insert(r["relatedSpdxElement"]);
  }
  EXPECT_TRUE(describes);
  // The base image is absent from this list: the image contains the Debian packages, and its tie
  // to the base is not a CONTAINS relationship.
  EXPECT_EQ(contained, (std::multiset<std::string>{packages[2]["SPDXID"], packages[3]["SPDXID"], packages[4]["SPDXID"]}));
  ASSERT_EQ(doc["hasExtractedLicensingInfos"].size(), 1u);
  EXPECT_EQ(doc["hasExtractedLicensingInfos"][0]["licenseId"], "LicenseRef-public-domain");
  EXPECT_EQ(doc["hasExtractedLicensingInfos"][0]["extractedText"], "Free for any use.\n\nNo warranty.");

  // The same input gives the same bytes; another image another namespace.
  EXPECT_EQ(renderSpdx(input), text);
  // Changed only after the comparison of bytes above, which needs the untouched input. The digest
  // alone is enough to give another namespace.
  input.imageSha256 = std::string(64, 'c');
  EXPECT_NE(nlohmann::json::parse(renderSpdx(input))["documentNamespace"], doc["documentNamespace"]);
}

TEST(SbomTree, ReadsStatusAndCopyrightInsideTheTree) {
  // Its own directory, removed on every way out.
  auto scratch = oak::base::TempDir::create("oak-sbom-tree");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const fs::path base = scratch->path();
  const fs::path root = base / "root";
  // Beside the root, not under it, so that reading this file's license would prove that a path had
  // left the tree.
  const fs::path canary = base / "canary";
  fs::create_directories(root / "var/lib/dpkg");
  fs::create_directories(root / "usr/share/doc/zlib1g");
  fs::create_directories(root / "usr/share/doc/libstdc++6");
  fs::create_directories(canary);
  // An output stream creates the file but not its directories, and a failed open goes unnoticed
  // here, so the directories have to exist before this is called.
  auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p) << text; };
  write(root / "var/lib/dpkg/status", kStatus);
  write(root / "usr/share/doc/zlib1g/copyright", "Format: copyright-format/1.0\n\nFiles: *\nLicense: Zlib\n");
  // A link out of the tree means the tree's own path, which holds nothing here.
  write(canary / "copyright", "Format: copyright-format/1.0\n\nFiles: *\nLicense: Canary\n");
  // The target is an absolute path. Taken from the tree's root it points to a directory that does
  // not exist there, so the license is absent; followed on the host it would reach the canary's
  // text.
  fs::create_symlink(canary / "copyright", root / "usr/share/doc/libstdc++6/copyright");

  const oak::base::Logger logger(oak::base::Level::Error);
  const oak::base::PrivilegedSeam seam;
  const oak::base::SandboxEnvironment sandbox;
  const oak::stage::TreeWriter tree(seam, root.string(), base.string(), logger, sandbox);
  auto packages = treePackages(tree);
  ASSERT_TRUE(packages) << packages.error().message();
  ASSERT_EQ(packages->size(), 3u);
  EXPECT_EQ((*packages)[0].package.name, "libstdc++6");
  EXPECT_EQ((*packages)[0].license, std::nullopt);
  EXPECT_EQ((*packages)[1].license, "Zlib");

  // A tree without a dpkg database has no packages; a status that is no regular file
  // (a FIFO would block a reader) is a clear error.
  fs::remove(root / "var/lib/dpkg/status");
  EXPECT_TRUE(treePackages(tree)->empty());
  // mkfifo fails when the path exists, so it relies on the removal of the status file above.
  ASSERT_EQ(::mkfifo((root / "var/lib/dpkg/status").c_str(), 0644), 0);
  auto fifo = treePackages(tree);
  ASSERT_FALSE(fifo);
  // The path that follows is not pinned, only the reason.
  EXPECT_NE(fifo.error().message().find("not a regular file: "), std::string::npos) << fifo.error().message();
}

TEST(SourceDateEpoch, OnlyPlainDecimalSeconds) {
  EXPECT_EQ(oak::base::parseSourceDateEpoch("0"), 0);
  EXPECT_EQ(oak::base::parseSourceDateEpoch("1700000000"), 1700000000);
  // Signs and spaces are listed because common number parsers let some of them through. The twenty
  // nines overflow 64 bits, and 253402300800 is the first second of the year 10000, which no
  // longer fits a timestamp with a four-digit year.
  for (auto bad : {"", "-1", "+1", " 1", "1 ", "12a", "1.5", "99999999999999999999", "253402300800"}) {
    auto r = oak::base::parseSourceDateEpoch(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match at the start only, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().message().rfind("invalid SOURCE_DATE_EPOCH \"", 0), 0u) << r.error().message();
  }
  EXPECT_EQ(oak::base::utcTimestamp(0), "1970-01-01T00:00:00Z");
}

// A hole has to count as the zero bytes it reads as, or the digest would differ from the one other
// tools compute for the same file.
TEST(SbomDigest, SparseFileHashesAsItsBytes) {
  // Its own directory, removed on every way out.
  auto scratch = oak::base::TempDir::create("oak-sbom-digest");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const fs::path dir = scratch->path();
  fs::create_directories(dir);
  std::ofstream(dir / "abc") << "abc";
  // The published SHA-256 of "abc", which ties the function to the standard before the two files
  // are compared only with each other.
  EXPECT_EQ(fileSha256((dir / "abc").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Holes before, between and after data, against the same bytes written out.
  const std::string sparse = (dir / "sparse").string();
  {
    // The inner scope closes the stream, so the buffered data is in the file before it is resized
    // and hashed.
    std::ofstream out(sparse);
    // Writing after a seek past the end leaves a gap that reads as zeros; a file system with
    // sparse files stores it as a hole.
    out.seekp(3 << 20);
    out << "middle";
    out.seekp((5 << 20) + 7);
    out << "end";
  }
  // Growing the file adds the hole at the end. The extra 7 and 11 bytes keep the last data and the
  // file's end off block borders, where a reader that works in whole blocks would go wrong.
  fs::resize_file(sparse, (9 << 20) + 11);
  std::string bytes((9 << 20) + 11, '\0');
  // The replaced lengths equal those of the new texts, 6 and 3, so the size and the later offsets
  // do not move.
  bytes.replace(3 << 20, 6, "middle");
  bytes.replace((5 << 20) + 7, 3, "end");
  std::ofstream(dir / "dense", std::ios::binary) << bytes;
  EXPECT_EQ(*fileSha256(sparse), *fileSha256((dir / "dense").string()));
}

TEST(SbomDescribe, RawDigestStartedEarlyIsUsedAndEachFileHashedOnce) {
  // Its own directory, removed on every way out.
  auto scratch = oak::base::TempDir::create("oak-sbom-describe");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const fs::path dir = scratch->path();
  // The tree is left empty: without a dpkg status it has no packages, and the test is about
  // digests alone.
  fs::create_directories(dir / "rootfs");
  std::ofstream(dir / "x.img") << "raw bytes";
  std::ofstream(dir / "x.qcow2") << "abc";
  oak::disk::FinalImage image;
  image.rawPath = (dir / "x.img").string();
  // The raw image listed as a format too, and a conversion listed twice: one digest each.
  image.images = {{"raw", image.rawPath, 9}, {"qcow2", (dir / "x.qcow2").string(), 3},
                  {"qcow2", (dir / "x.qcow2").string(), 3}};
  const BuildFacts facts{.recipeName = "x", .baseImage = "base:1", .baseDigest = "sha256:00",
                         .sourceDateEpoch = 1700000000, .sbomPath = (dir / "x.spdx.json").string()};
  // A digest no read of the file gives: it can only come from the caller's future.
  const std::string early(64, 'e');
  std::promise<oak::base::Result<std::string>> promise;
  // The value is set before the future is handed over, so waiting for it returns at once.
  promise.set_value(early);
  const oak::base::Logger logger(oak::base::Level::Error);
  const oak::base::PrivilegedSeam seam;
  const oak::base::SandboxEnvironment sandbox;
  const oak::stage::TreeWriter tree(seam, (dir / "rootfs").string(), dir.string(), logger, sandbox);
  auto described = describeImage(image, tree, facts, promise.get_future(), logger);
  ASSERT_TRUE(described) << described.error().message();
  // Results are keyed by path, so the four places that name a file, three in the image list and
  // the SBOM's own path, give three digests.
  EXPECT_EQ(described->sha256.size(), 3u);  // raw, qcow2, the SBOM
  // The early digest is taken as given and not checked against the file, whose bytes hash to
  // something else.
  EXPECT_EQ(described->sha256.at(image.rawPath), early);
  EXPECT_EQ(described->sha256.at((dir / "x.qcow2").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto doc = nlohmann::json::parse(std::ifstream(facts.sbomPath));
  // The same early digest also went into the document, whose namespace ends with the raw image's
  // digest.
  EXPECT_TRUE(doc["documentNamespace"].get<std::string>().ends_with(early)) << doc["documentNamespace"];

  // Without an early digest the raw image is hashed here, as its bytes.
  described = describeImage(image, tree, facts, {}, logger);
  ASSERT_TRUE(described) << described.error().message();
  // The second call gets an empty future, so this time the digest must match the file's real
  // bytes.
  EXPECT_EQ(described->sha256.at(image.rawPath), *fileSha256(image.rawPath));
}
