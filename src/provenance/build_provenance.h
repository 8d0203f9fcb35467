#pragma once
// The provenance files a build writes beside its image: NAME.provenance.json, and with
// a signing key NAME.provenance.dsse.json, NAME.sha256sums and NAME.sha256sums.sig.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "disk/image.h"
#include "provenance/signing.h"
#include "stage/tree_writer.h"

namespace oak::provenance {

struct BuildFacts {
  std::string recipeName;
  std::string recipePath;  // the file the recipe was read from; its digest is recorded
  std::string baseImage;
  std::string baseDigest;
  std::optional<std::int64_t> sourceDateEpoch;
  std::string privilege;
  std::string outputDir;
};

struct Written {
  std::vector<disk::ImageFile> files;         // formats "provenance", "dsse", "sha256sums", "signature"
  std::map<std::string, std::string> sha256;  // hex by path, each of them
};

// Writes the files; `outputs` is every output file's hex digest by path (the images and
// the SBOM), taken as the build computed them. `key` may be null: no signature.
base::Result<Written> writeProvenance(const BuildFacts& facts, const stage::TreeWriter& tree,
                                      const std::map<std::string, std::string>& outputs, const SigningKey* key,
                                      const base::Logger& logger);

// Every file writeProvenance may leave beside the image OUTPUT_DIR/NAME.img, signed or not:
// they describe that image and go with it.
std::vector<std::string> provenancePaths(const std::string& outputDir, const std::string& recipeName);

// The sha256sums text: "HEX  NAME" lines in name order, as sha256sum -c reads them.
std::string sha256Sums(const std::map<std::string, std::string>& digestByName);

}  // namespace oak::provenance
