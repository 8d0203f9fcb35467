/*
 * Checks an image file against its build provenance and, on request, builds the recorded recipe
 * again to compare the results. The command's options go to provenance::verifyImage, whose
 * findings come back as a list of named checks; a rebuild appends its own checks to the same list.
 * The list is then printed as lines or as one JSON document, and the command fails if the
 * verification as a whole did. The rebuild starts this same program as a child process and reads
 * the JSON document it prints.
 */
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/console.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/temp_dir.h"
#include "cli/json_result.h"
#include "provenance/verify.h"

namespace oak::cli {

namespace {

// An empty string means the option was not given. `recipe` matters only together with `rebuild`.
struct VerifyOptions {
  std::string provenance;
  std::string key;
  std::string sbom;
  std::string recipe;
  bool rebuild = false;
  bool json = false;
};

// Builds the recorded recipe again, cold, in a scratch work directory under the recorded
// epoch and privilege mode, and compares every recorded file's sha256. The build is this
// very program started anew: the epoch reaches it the way it reaches any build.
std::vector<provenance::Check> rebuildChecks(const provenance::Verification& v, const VerifyOptions& o) {
  // Each step that fails adds a failed check and returns, so the last entry tells how far it got.
  // A full run gives two: "recipe" and "rebuild".
  std::vector<provenance::Check> checks;
  auto add = [&](const char* name, bool ok, std::string detail) { checks.push_back({name, ok, std::move(detail)}); };
  if (!v.recorded) {
    add("rebuild", false, "the provenance records no recipe to rebuild");
    return checks;
  }
  const auto& recorded = *v.recorded;
  // The recorded file name is used as it stands, so a relative one is looked up from the current
  // directory; --recipe is the way to point elsewhere.
  const std::string recipe = o.recipe.empty() ? recorded.recipeFile : o.recipe;
  auto digest = provenance::regularFileSha256(recipe);
  if (!digest) {
    add("recipe", false, fmt::format("{} (give --recipe FILE)", digest.error().message()));
    return checks;
  }
  // Different recipe bytes could yield different images for that reason alone, so the build starts
  // only from a file with the recorded digest.
  if (*digest != recorded.recipeSha256) {
    add("recipe", false, fmt::format("sha256 of {} is {}, the provenance records {}", recipe, *digest, recorded.recipeSha256));
    return checks;
  }
  add("recipe", true, fmt::format("{} sha256:{}", recipe, *digest));
  if (!recorded.sourceDateEpoch) {
    add("rebuild", false, "the build had no SOURCE_DATE_EPOCH: its bytes do not repeat");
    return checks;
  }
  // Held until the function returns, because the child's work directory lies below it.
  auto scratch = base::TempDir::create("oakrune-verify");
  if (!scratch) {
    add("rebuild", false, scratch.error().message());
    return checks;
  }
  char self[4096] = {};
  // readlink does not end the path with a zero, so the string below is made from exactly `n`
  // bytes.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    add("rebuild", false, "cannot find this program's own file");
    return checks;
  }
  // These are arguments to `env`: the assignment first, then the program and its own arguments.
  // This sets the epoch for the child alone and leaves this process's environment as it was.
  std::vector<std::string> args{fmt::format("SOURCE_DATE_EPOCH={}", *recorded.sourceDateEpoch), std::string(self, n),
                                "build", "--json", "--quiet", "--no-cache", "--clean",
                                "--work-dir", base::joinPath(scratch->path(), "work")};
  // Left out when none was recorded; the child then chooses its mode as any build does.
  if (!recorded.privilege.empty()) args.insert(args.end(), {"--privilege", recorded.privilege});
  args.push_back(recipe);
  base::Command command;
  command.program = "env";
  command.args = std::move(args);
  command.output = base::Output::CaptureStdout;
  const auto built = base::run(command);
  std::map<std::string, std::string> rebuilt;
  std::string error;
  try {
    // A document of an unexpected shape ends up in the same handler as one that does not parse,
    // since value() throws a json::exception on a wrong type as well.
    const auto doc = nlohmann::json::parse(built.output);
    error = doc.value("error", "");
    // Keyed by file name without directory, as the recorded subjects are looked up by name and the
    // rebuilt files' directories may differ.
    for (const auto& image : doc.value("images", nlohmann::json::array()))
      rebuilt[base::baseName(image.value("path", ""))] = image.value("sha256", "");
  } catch (const nlohmann::json::exception&) {
    error = built.failure ? built.failure->message() : "no JSON document";
  }
  // Both signs must be good: a child that succeeded and a document without an error. The
  // document's own message is preferred, as it says more than the process's failure.
  if (!built.ok() || !error.empty()) {
    add("rebuild", false, fmt::format("the rebuild failed: {}", error.empty() ? built.failure->message() : error));
    return checks;
  }
  std::vector<std::string> differ;
  size_t same = 0;
  // Goes by the recorded files: each must be there with the same digest, and extra files from the
  // rebuild are not looked at. If two are recorded and only the first is made, the second is
  // listed as "(not made)" and the check fails.
  for (const auto& [name, sha] : recorded.subjects) {
    const auto found = rebuilt.find(name);
    if (found == rebuilt.end()) differ.push_back(name + " (not made)");
    else if (found->second != sha) differ.push_back(fmt::format("{} (sha256 {}, recorded {})", name, found->second, sha));
    else ++same;
  }
  if (differ.empty()) add("rebuild", true, fmt::format("{} files byte-identical", same));
  else add("rebuild", false, fmt::format("differs: {}", fmt::join(differ, ", ")));
  return checks;
}

// Expects the complete list, so it must be called after the rebuild's checks were added;
// "verified" and "exit_code" are both taken from v.ok().
std::string renderJson(const provenance::Verification& v, const std::string& image) {
  nlohmann::json doc = nlohmann::json::object();
  doc["image"] = image;
  doc["provenance"] = v.provenancePath;
  doc["checks"] = nlohmann::json::array();
  for (const auto& c : v.checks) doc["checks"].push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
  doc["verified"] = v.ok();
  doc["exit_code"] = v.ok() ? 0 : 1;
  // The details contain file names, which need not be valid UTF-8. The replace handler substitutes
  // such bytes where dump() would otherwise throw.
  return escapeForHtml(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

base::Status runVerify(const VerifyOptions& o, const std::string& image) {
  // Findings are kept as checks inside `v` and not returned as an error, so the output below can
  // show the ones that passed beside the ones that failed.
  auto v = provenance::verifyImage({.image = image, .provenance = o.provenance, .key = o.key, .sbom = o.sbom});
  // Only a provenance whose checks passed is worth a whole build.
  if (o.rebuild && v.ok())
    for (auto& c : rebuildChecks(v, o)) v.checks.push_back(std::move(c));
  if (o.json) {
    writeOut(renderJson(v, image));
  } else {
    for (const auto& c : v.checks) writeOut(fmt::format("{} {}: {}\n", c.ok ? "ok    " : "FAILED", c.name, c.detail));
  }
  // The report is already out at this point; the error adds a summary such as "1 of 4 checks" and
  // makes the command fail.
  if (v.ok()) return {};
  size_t failed = 0;
  for (const auto& c : v.checks) failed += c.ok ? 0 : 1;
  return base::failf("verification failed: {} of {} checks", failed, v.checks.size());
}

}  // namespace

// The option table points into `o`, and the lambda's copy of the shared pointer keeps it alive
// until the command has run.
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
                  "line per check; the exit status is 1 when any fails. With --rebuild, after the\n"
                  "other checks pass, the recorded recipe is built again and every recorded file\n"
                  "must come out byte-identical.\n\n"
                  "Examples:\n"
                  "  oakrune verify --key signing.pub output/minimal.img\n"
                  "  oakrune verify --key signing.pub --sbom output/minimal.spdx.json output/minimal.qcow2\n"
                  "  oakrune verify --provenance copy/minimal.provenance.dsse.json --json copy/minimal.img\n"
                  "  oakrune verify --key signing.pub --rebuild --recipe recipes/minimal.yml output/minimal.img",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"provenance", "", "Provenance file (default: the one beside the image)", nullptr, &o->provenance,
                   "FILE"},
                  {"key", "", "PEM public key whose signature the envelope must carry", nullptr, &o->key, "PUB"},
                  {"sbom", "", "SPDX SBOM that must name the same image", nullptr, &o->sbom, "FILE"},
                  {"rebuild", "",
                   "Build the recorded recipe again (cold, in a scratch work directory, at the recorded epoch) and "
                   "compare every file's sha256",
                   &o->rebuild, nullptr, ""},
                  {"recipe", "", "The recipe file for --rebuild (default: the recorded file name, here)", nullptr,
                   &o->recipe, "FILE"},
                  {"json", "j", "Output the checks as one JSON document", &o->json, nullptr, ""}},
      .run = [o](const std::vector<std::string>& args) { return runVerify(*o, args.front()); },
      .usageOnFailure = false};
}

}  // namespace oak::cli
