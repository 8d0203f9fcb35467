#pragma once
// Checks an image file against its provenance: the DSSE signature, the file's digest
// among the subjects, and that the SBOM names the same image.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace oak::provenance {

struct VerifyRequest {
  std::string image;       // the image file
  std::string provenance;  // empty: NAME.provenance.dsse.json, else NAME.provenance.json, beside the image
  std::string key;         // PEM public key; empty: the signature is not checked
  std::string sbom;        // empty: the SBOM is not checked
};

struct Check {
  std::string name;  // "provenance", "signature", "statement", "image digest", "sbom"
  bool ok = false;
  std::string detail;
};

// What a rebuild needs from a statement that passed the checks.
struct Recorded {
  std::string recipeFile;
  std::string recipeSha256;
  std::optional<std::int64_t> sourceDateEpoch;
  std::string privilege;
  std::map<std::string, std::string> subjects;  // hex sha256 by file name
};

struct Verification {
  std::string provenancePath;
  std::vector<Check> checks;
  std::optional<Recorded> recorded;  // set once the statement is read
  bool ok() const;
};

// Every check that applies, in order; a failed one does not stop the others where
// they can still run. Only reading a file this names fails as an error value.
Verification verifyImage(const VerifyRequest& request);

// The hex sha256 of a regular file ("PATH: not a regular file" for a FIFO or device,
// which would block or never end).
base::Result<std::string> regularFileSha256(const std::string& path);

// The provenance file beside an image NAME.EXT that a build wrote, or empty.
std::string defaultProvenance(const std::string& image);

}  // namespace oak::provenance
