#pragma once
// The JSON result document of a build (--json).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oak::cli {

struct ReportedImage {
  std::string format;
  std::string path;
  std::int64_t bytes = 0;
  std::string sha256;  // hex; left out of the document when empty
};

struct ReportedPartition {
  int number = 0;
  std::string type, fs, uuid, partUuid, label, mountpoint;
  std::int64_t bytes = 0;
};

struct StageReport {
  std::string type;
  double seconds = 0;
  bool cached = false;
  std::string cacheSource{};  // "local" or "registry" for a cached stage
  bool failed = false;        // the stage the build stopped at
  std::string cacheKey{};     // shown in a variant's document only (what `oakrune plan` lists)
};

// A build's outcome, success or failure: every key but "error", "failed_step",
// "output_file", "architecture" (there when the recipe names one) and "privilege"
// (there once the mode is in force: chosen, and its user namespace held in userns mode;
// absent for a build that failed before) is always there.
struct BuildReport {
  bool success = true;
  std::string recipe;
  std::string variant{};  // the variant built; left out of the document for a recipe's base
  std::string baseImage;
  std::string architecture;  // as the recipe names it; left out of the document when it names none
  int stages = 0;  // how many stages the recipe has
  std::vector<std::string> outputFormats;
  std::string imagePath;
  std::vector<ReportedImage> images;
  bool imageReused = false;  // the work directory's image was up to date
  std::string workDirectory;
  std::string privilege;  // "sudo" or "userns": how the privileged steps ran; empty before the choice
  std::string buildTime;
  int exitCode = 0;
  double durationSeconds = 0;
  std::vector<StageReport> stageTimings;  // the stages that ran, in order
  int resumedAfter = 0;  // the stages restored before the first that ran; left out when 0
  std::optional<std::string> error;       // why the build failed
  std::optional<std::string> failedStep;  // "stage 2 (TYPE)", "disk image", "copy", ...
  std::optional<std::string> outputFile;  // the output path after a good copy
  std::optional<std::string> pushed;      // output.push's REF@DIGEST after a good push
  std::string signingKey;                 // the signing key's public fingerprint; empty: unsigned
  // A UKI image's EFI binaries on its ESP (path, hex SHA-256); empty: left out.
  std::vector<std::pair<std::string, std::string>> bootFiles;
  std::string rootHash;  // a verified root's; the key is left out when empty
  std::string secureBootCertificate;      // SHA-256 of the certificate that signed them; empty: unsigned
  std::vector<ReportedPartition> partitions;  // a recipe's layout; the key is left out when empty
};

// The document: keys in byte order, two-space indent, "<" ">" "&" written as
// \u003c \u003e \u0026, followed by one newline.
std::string renderBuildReport(const BuildReport& report);

// Rewrites "<", ">", "&", U+2028 and U+2029 inside the strings of a dumped JSON text
// as \u escapes, so the document can be embedded in HTML safely; the rest is unchanged.
std::string escapeForHtml(std::string_view json);

}  // namespace oak::cli
