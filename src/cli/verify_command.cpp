#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json_result.h"
#include "provenance/verify.h"

namespace oak::cli {

namespace {

struct VerifyOptions {
  std::string provenance;
  std::string key;
  std::string sbom;
  bool json = false;
};

std::string renderJson(const provenance::Verification& v, const std::string& image) {
  nlohmann::json doc = nlohmann::json::object();
  doc["image"] = image;
  doc["provenance"] = v.provenancePath;
  doc["checks"] = nlohmann::json::array();
  for (const auto& c : v.checks) doc["checks"].push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
  doc["verified"] = v.ok();
  doc["exit_code"] = v.ok() ? 0 : 1;
  return escapeForHtml(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

base::Status runVerify(const VerifyOptions& o, const std::string& image) {
  const auto v = provenance::verifyImage({.image = image, .provenance = o.provenance, .key = o.key, .sbom = o.sbom});
  if (o.json) {
    writeOut(renderJson(v, image));
  } else {
    for (const auto& c : v.checks) writeOut(fmt::format("{} {}: {}\n", c.ok ? "ok    " : "FAILED", c.name, c.detail));
  }
  if (v.ok()) return {};
  size_t failed = 0;
  for (const auto& c : v.checks) failed += c.ok ? 0 : 1;
  return base::failf("verification failed: {} of {} checks", failed, v.checks.size());
}

}  // namespace

CommandDef verifyCmd() {
  auto o = std::make_shared<VerifyOptions>();
  return CommandDef{
      .name = "verify",
      .use = "verify IMAGE-FILE",
      .shortHelp = "Check an image against its signed build provenance",
      .longHelp = "Check an image file against the provenance its build wrote beside it\n"
                  "(NAME.provenance.dsse.json, else NAME.provenance.json): with --key the DSSE\n"
                  "signature, then that the file's sha256 is one of the statement's subjects, and\n"
                  "with --sbom that the SBOM is the one recorded and names the same image. One\n"
                  "line per check; the exit status is 1 when any fails.\n\n"
                  "Examples:\n"
                  "  oakrune verify --key signing.pub output/minimal.img\n"
                  "  oakrune verify --key signing.pub --sbom output/minimal.spdx.json output/minimal.qcow2\n"
                  "  oakrune verify --provenance copy/minimal.provenance.dsse.json --json copy/minimal.img",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"provenance", "", "Provenance file (default: the one beside the image)", nullptr, &o->provenance,
                   "FILE"},
                  {"key", "", "PEM public key whose signature the envelope must carry", nullptr, &o->key, "PUB"},
                  {"sbom", "", "SPDX SBOM that must name the same image", nullptr, &o->sbom, "FILE"},
                  {"json", "j", "Output the checks as one JSON document", &o->json, nullptr, ""}},
      .run = [o](const std::vector<std::string>& args) { return runVerify(*o, args.front()); },
      .usageOnFailure = false};
}

}  // namespace oak::cli
