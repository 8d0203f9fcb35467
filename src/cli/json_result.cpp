#include "cli/json_result.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace oak::cli {

std::string escapeForHtml(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escape pair is copied whole, so an escaped quote never ends the string.
        out += c;
        if (i + 1 < json.size()) out += json[++i];
        break;
      case '"': inString = false; out += c; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        // U+2028 and U+2029 end a line in JavaScript although JSON allows them raw.
        if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

std::string renderBuildReport(const BuildReport& report) {
  // nlohmann::json keeps object keys in a std::map: byte order, as the document wants.
  nlohmann::json doc = nlohmann::json::object();
  doc["success"] = report.success;
  doc["recipe"] = report.recipe;
  if (!report.variant.empty()) doc["variant"] = report.variant;
  doc["base_image"] = report.baseImage;
  if (!report.architecture.empty()) doc["architecture"] = report.architecture;
  doc["stages"] = report.stages;
  doc["output_formats"] = report.outputFormats;
  doc["image_path"] = report.imagePath;
  doc["images"] = nlohmann::json::array();
  for (const auto& image : report.images) {
    nlohmann::json entry = {{"format", image.format}, {"path", image.path}, {"bytes", image.bytes}};
    if (!image.sha256.empty()) entry["sha256"] = image.sha256;
    doc["images"].push_back(std::move(entry));
  }
  if (!report.partitions.empty()) {
    doc["partitions"] = nlohmann::json::array();
    for (const auto& p : report.partitions)
      doc["partitions"].push_back({{"number", p.number}, {"type", p.type}, {"fs", p.fs}, {"bytes", p.bytes},
                                   {"uuid", p.uuid}, {"partuuid", p.partUuid}, {"label", p.label},
                                   {"mountpoint", p.mountpoint}});
  }
  doc["image_reused"] = report.imageReused;
  doc["work_directory"] = report.workDirectory;
  if (!report.privilege.empty()) doc["privilege"] = report.privilege;
  doc["build_time"] = report.buildTime;
  doc["exit_code"] = report.exitCode;
  // Whole milliseconds: the document reads the same in every locale and run.
  auto rounded = [](double seconds) { return std::round(seconds * 1000) / 1000; };
  doc["duration_seconds"] = rounded(report.durationSeconds);
  doc["stage_timings"] = nlohmann::json::array();
  for (const auto& stage : report.stageTimings) {
    nlohmann::json item = {{"type", stage.type}, {"seconds", rounded(stage.seconds)}, {"cached", stage.cached}};
    // Whether a later build picked up where an earlier one stopped reads from here.
    item["outcome"] = stage.cached ? "restored" : stage.failed ? "failed" : "ran";
    if (stage.cached) item["cache_source"] = stage.cacheSource.empty() ? "local" : stage.cacheSource;
    if (!report.variant.empty() && !stage.cacheKey.empty()) item["cache_key"] = stage.cacheKey;
    doc["stage_timings"].push_back(std::move(item));
  }
  if (report.resumedAfter > 0) doc["resumed_after"] = report.resumedAfter;
  if (report.error) doc["error"] = *report.error;
  if (report.failedStep) doc["failed_step"] = *report.failedStep;
  if (report.outputFile) doc["output_file"] = *report.outputFile;
  if (report.pushed) doc["pushed"] = *report.pushed;
  if (!report.signingKey.empty()) doc["signing_key_fingerprint"] = report.signingKey;
  if (!report.bootFiles.empty()) {
    doc["boot_files"] = nlohmann::json::array();
    for (const auto& [path, sha256] : report.bootFiles) doc["boot_files"].push_back({{"path", path}, {"sha256", sha256}});
  }
  if (!report.secureBootCertificate.empty()) doc["secure_boot_certificate_sha256"] = report.secureBootCertificate;
  if (!report.rootHash.empty()) doc["root_hash"] = report.rootHash;
  // Recipe text may hold invalid UTF-8; replace it instead of letting dump() throw.
  std::string dumped = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return escapeForHtml(dumped) + "\n";
}

}  // namespace oak::cli
