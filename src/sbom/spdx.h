#pragma once
// The SPDX 2.3 document (JSON) that describes one built image.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sbom/control_file.h"

namespace oak::sbom {

struct SbomPackage {
  DpkgPackage package;
  std::optional<std::string> license;  // an SPDX expression; absent: NOASSERTION
  // The text of each LicenseRef in `license`, as the copyright file gives it.
  std::map<std::string, std::string> licenseTexts = {};
};

// A file of the image listed by itself: its path there and its hex SHA-256.
struct SbomFile {
  std::string path;
  std::string sha256;
  std::string sha1;
};

struct SbomInput {
  std::string imageName;    // the recipe's name
  std::string imageVersion = {};  // the recipe's image-version; empty: the image's digest stands for it
  std::string imageFile;    // the raw image's file name
  std::string imageSha256;  // hex digest of the raw image
  std::string baseImage;    // the base image reference as the recipe gives it
  std::string baseDigest;   // "sha256:HEX", or empty when unknown
  std::int64_t created = 0;  // seconds since 1970: the epoch when set, else the build time
  std::string toolVersion;
  std::vector<SbomPackage> packages;
  std::vector<SbomFile> files = {};  // listed as files the image CONTAINS
  // A recipe's layout: one line a partition (number, type, size, fs, UUIDs); empty: none listed.
  std::vector<std::string> partitions = {};
};

// The document: keys in byte order, two-space indent, one newline at the end. The
// namespace comes from the image's digest, so two builds of the same bytes give the
// same document and any other image another one.
std::string renderSpdx(const SbomInput& input);

// `text` as SPDX identifiers allow it: every character but letters, digits, "." and
// "-" becomes "-".
std::string spdxIdText(std::string_view text);

// "pkg:deb/debian/NAME@VERSION?arch=ARCH", name and version percent-encoded; an
// epoch's colon stays as it is ("@1:2.3-1"), as the package URL form writes it.
std::string debianPurl(const DpkgPackage& package);

// "pkg:oci/NAME@sha256%3AHEX?repository_url=HOST/PATH&tag=TAG" for a container image
// reference and its digest ("sha256:HEX"); without a digest there is no version.
std::string ociPurl(std::string_view reference, std::string_view digest);

// A Debian Maintainer field as an SPDX supplier: a team or list is an
// "Organization:", one person a "Person:"; empty: NOASSERTION.
std::string supplierOf(std::string_view maintainer);

// The registry host of a container image reference ("docker.io" when it names none).
std::string registryOf(std::string_view reference);

}  // namespace oak::sbom
