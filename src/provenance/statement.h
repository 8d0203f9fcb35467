#pragma once
// The build's provenance: an in-toto Statement v1 whose predicate is SLSA Provenance
// v1, naming what went into an image and the digest of every file that came out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oak::provenance {

inline constexpr const char* kStatementType = "https://in-toto.io/Statement/v1";
inline constexpr const char* kPredicateType = "https://slsa.dev/provenance/v1";
inline constexpr const char* kBuildType = "urn:oakrune:build:v1";
// The DSSE payload type of a statement.
inline constexpr const char* kPayloadType = "application/vnd.in-toto+json";

struct Subject {
  std::string name;    // the file's name, beside the provenance
  std::string sha256;  // hex
};

struct InstalledPackage {
  std::string name;
  std::string version;
  std::string architecture;
  std::string debSha256;  // of the .deb apt fetched, from apt's records; empty when they have none
};

struct ProvenanceInput {
  std::string recipeName;
  std::string recipeFile;    // the recipe's file name as given on the command line, base name only
  std::string recipeSha256;  // hex, of the recipe file's bytes
  // Variables and variants do not exist yet: the recipe's digest stands for all of it.
  std::optional<std::string> variant = std::nullopt;
  std::string baseImage;
  std::string baseDigest;  // "sha256:HEX", or empty when unknown
  std::vector<InstalledPackage> packages;
  std::string toolVersion;
  std::optional<std::int64_t> sourceDateEpoch;
  std::string privilege;  // "sudo" or "userns"
  std::vector<Subject> subjects;
};

// The statement: keys in byte order, two-space indent, one newline at the end; the
// same input gives the same bytes (no clock is read).
std::string renderStatement(const ProvenanceInput& input);

}  // namespace oak::provenance
