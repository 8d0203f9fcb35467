#pragma once
// The SBOM of a build: the digest of every image file, and NAME.spdx.json beside them
// listing what the tree's dpkg database says is installed.

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "disk/image.h"
#include "sbom/spdx.h"
#include "stage/tree_writer.h"

namespace oak::sbom {

// Hex SHA-256 of a file, read in blocks.
base::Result<std::string> fileSha256(const std::string& path);
// Hex SHA-1 of a small file (an EFI binary), which SPDX asks of every file it lists.
base::Result<std::string> fileSha1(const std::string& path);

// The installed packages of the tree (var/lib/dpkg/status, read as TreeWriter reads),
// each with the license of usr/share/doc/NAME/copyright when that
// file is machine-readable. A tree without a status file has none.
base::Result<std::vector<SbomPackage>> treePackages(const stage::TreeWriter& tree);

struct BuildFacts {
  std::string recipeName;
  std::string imageVersion = {};
  std::string baseImage;
  std::string baseDigest;
  std::optional<std::int64_t> sourceDateEpoch;
  std::int64_t buildTime = 0;  // seconds since 1970, used when no epoch is set
  std::string sbomPath;        // where the document goes (the work layout's, beside the image)
  std::vector<SbomFile> bootFiles = {};  // the EFI binaries of a UKI image's ESP
  std::string rootHash = {};             // a dm-verity root's, listed with its hash partition
};

struct Description {
  disk::ImageFile sbom;                        // DIR/NAME.spdx.json, format "spdx"
  std::map<std::string, std::string> sha256;   // hex digest by path: every image and the SBOM
};

// Hashes every file of `image` once, and writes the SBOM at facts.sbomPath. The raw
// image's digest comes from `rawDigest` when the caller started it early (invalid: it
// is made here with the others); a file in `known` is not read at all.
base::Result<Description> describeImage(const disk::FinalImage& image, const stage::TreeWriter& tree,
                                        const BuildFacts& facts, std::future<base::Result<std::string>> rawDigest,
                                        const base::Logger& logger,
                                        const std::map<std::string, std::string>& known = {});

}  // namespace oak::sbom
