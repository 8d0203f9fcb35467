// The build command through the real binary: its console lines, the JSON document,
// the copy to the output path in both modes, clean-up, and its failure paths.
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "sbom/image_sbom.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::countOf;
using oak::testing::FakeHost;
using oak::testing::readText;
using oak::testing::RunResult;

namespace {

constexpr const char* kRecipe = R"(name: web & db
base-image: oak-test/base:1
stages:
  - type: org.millrace.qemu
    options:
      formats: [raw]
      size: 1M
output:
  formats: [raw, qcow2]
)";

// Console text for kRecipe up to the point where the build starts. It is compared byte for byte,
// as all of standard output when extraction fails and as the opening of a successful text build,
// so the blank line and the final newline count.
const std::string kSummary =
    "✅ Recipe loaded: web & db\n📦 Base image: oak-test/base:1\n🔧 Stages: 1\n📤 Output formats: [raw qcow2]\n"
    "🔑 Privilege: sudo\n\n🚀 Starting build...\n";

// A build that fails ends in its one error line: the command was called rightly, so no usage.
void expectFailure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  // Callers pass the bare message; the prefix and the newline are added here. The newline also
  // keeps a log entry such as msg="  Error: ..." from being counted, because a quote follows the
  // message there.
  const std::string line = "Error: " + message + "\n";
  EXPECT_EQ(countOf(r.err, line), 1u) << r.err;
  // Together with the count above, this means the message is printed once and nothing comes after
  // it, not even a late log entry.
  EXPECT_TRUE(r.err.ends_with(line)) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

}  // namespace

TEST(CliBuildFailure, RecipeProblemsStopBeforeAnyOutput) {
  FakeHost host;
  // Misuse of the command still shows how to call it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"build"}, {"build", "--no-such-option", "r.yml"}}) {
    // The first call lacks the recipe path and the second has an option that does not exist; both
    // must end in the usage text.
    auto r = host.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("\nUsage:\n  oakrune build [RECIPE_PATH] [options]\n"), std::string::npos) << r.err;
  }

  auto r = host.run({"build", "--work-dir", host.workDir(), "missing.yml"});
  expectFailure(r, "failed to load recipe: failed to read recipe file: open missing.yml: no such file or directory");
  EXPECT_EQ(r.out, "");

  // This recipe can be read and parsed but has no output section, so it gets past loading and is
  // stopped by validation, with a different message prefix.
  host.writeFile("noformats.yml", "name: n\nbase-image: b\nstages:\n  - type: x\n");
  r = host.run({"build", "--work-dir", host.workDir(), "noformats.yml"});
  expectFailure(r, "recipe validation failed: at least one output format is required");
  EXPECT_EQ(r.out, "");
  // Both runs above were given this work directory, so its absence shows that neither a load
  // failure nor a validation failure creates it.
  EXPECT_FALSE(fs::exists(host.workDir()));
}

TEST(CliBuildFailure, NoContainerRuntime) {
  FakeHost host;
  // Only sudo is installed, so neither podman nor docker can be found. The recipe itself is valid,
  // which puts the failure at the extraction of the base image.
  host.install({"sudo"});
  host.writeFile("r.yml", kRecipe);
  const std::string message = "build failed: failed to extract base container: no container runtime (podman/docker) available";

  auto r = host.run({"build", "--json", "--quiet", "--work-dir", host.workDir(), "r.yml"});
  expectFailure(r, message);
  // A failed build still prints its document, and nothing else, on standard output.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["error"], message);
  EXPECT_EQ(doc["failed_step"], "extract");
  // The stage count comes from the recipe, while the timings cover stages that were reached.
  // Extraction comes before the first stage, hence 1 here and an empty array below.
  EXPECT_EQ(doc["stages"], 1);
  EXPECT_EQ(doc["stage_timings"], nlohmann::json::array());
  EXPECT_EQ(r.err.find("Starting oakrune build"), std::string::npos) << "quiet logs errors only:\n" << r.err;

  r = host.run({"build", "-w", host.workDir(), "r.yml"});
  expectFailure(r, message);
  // Equality, not a prefix: a failed text build prints nothing on standard output after the start
  // line, so no success lines and no time table.
  EXPECT_EQ(r.out, kSummary);
  EXPECT_NE(r.err.find("Starting oakrune build"), std::string::npos) << r.err;

  // "-w=DIR" names DIR itself, not "=DIR".
  r = host.run({"build", "-q", "-w=" + host.path("short-form"), "r.yml"});
  expectFailure(r, message);
  EXPECT_TRUE(fs::is_directory(host.path("short-form/stages")));

  // Verbose wins for the log level, quiet for the console.
  r = host.run({"build", "-q", "r.yml", "-v", "-w", host.workDir()});
  // This run also puts options on both sides of the recipe path, so parsing must not stop at the
  // first positional argument.
  expectFailure(r, message);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Starting oakrune build"), std::string::npos) << r.err;
}

// Whole builds against fake runtime and disk tools; the disk image falls back to the
// placeholder, which these builds allow.
class CliBuild : public oak::testing::ImageSandbox {
 protected:
  void SetUp() override {
    ImageSandbox::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest of
    // the set-up would still run in a sandbox that was not prepared.
    if (IsSkipped()) return;
    host_.install({"qemu-img"});
    // Makes attaching a loop device fail, which is what drives the build to the placeholder image
    // instead of a real disk image.
    host_.respond("losetup", "exit 1");
    // The directories have to be in the image tree before packImage() runs. ASSERT ends the set-up
    // here, so no test body runs on a half-made tree.
    ASSERT_EQ(sh("mkdir -p " + img() + "/etc " + img() + "/tmp " + img() + "/var/tmp"), 0);
    packImage();
    host_.writeFile("recipe.yml", kRecipe);
  }

  // Runs the shared recipe with extra options placed before its path. An option and its value are
  // separate entries, as in {"--output", out}. Repeated calls in one test use the same work
  // directory, so a later build starts with whatever the earlier one left unless that one was
  // cleaned.
  RunResult build(std::vector<std::string> options) {
    std::vector<std::string> args = {"build", "--allow-placeholder", "--work-dir", host_.workDir()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("recipe.yml");
    return host_.run(args);
  }
  // The image is named after the recipe with its characters unchanged, so the path holds a space
  // and an ampersand.
  std::string image() const { return host_.workDir() + "/output/web & db.img"; }
};

TEST_F(CliBuild, JsonDocumentIsAllOfStandardOutput) {
  auto r = build({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The console lines move to standard error in this mode.
  EXPECT_NE(r.err.find(kSummary), std::string::npos) << r.err;
  // parse() throws on text before or after the document, so a stray console line on standard
  // output fails the test here.
  auto parsed = nlohmann::json::parse(r.out);
  const std::string when = parsed["build_time"];
  // Whole seconds followed by Z or a numeric offset such as +02:00; a fraction of a second would
  // not match.
  EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << when;
  const double total = parsed["duration_seconds"];
  // Fatal because the next line indexes the array: on a missing element a non-const json would
  // insert null, and converting that to double throws.
  ASSERT_EQ(parsed["stage_timings"].size(), 1u) << r.out;
  const double stage = parsed["stage_timings"][0]["seconds"];
  EXPECT_GE(stage, 0.0);
  EXPECT_LE(stage, total);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"base_image\": \"oak-test/base:1\",\n"
            "  \"build_time\": \"" + when + "\",\n"
            "  \"duration_seconds\": " + parsed["duration_seconds"].dump() + ",\n"
            "  \"exit_code\": 0,\n"
            "  \"image_path\": \"" + host_.workDir() + "/output/web \\u0026 db.img\",\n"
            "  \"image_reused\": false,\n"
            "  \"images\": [],\n"
            "  \"output_formats\": [\n"
            "    \"raw\",\n"
            "    \"qcow2\"\n"
            "  ],\n"
            "  \"privilege\": \"sudo\",\n"
            "  \"recipe\": \"web \\u0026 db\",\n"
            "  \"stage_timings\": [\n"
            "    {\n"
            "      \"cached\": false,\n"
            "      \"outcome\": \"ran\",\n"
            "      \"seconds\": " + parsed["stage_timings"][0]["seconds"].dump() + ",\n"
            "      \"type\": \"org.millrace.qemu\"\n"
            "    }\n"
            "  ],\n"
            "  \"stages\": 1,\n"
            "  \"success\": true,\n"
            "  \"work_directory\": \"" + host_.workDir() + "\"\n"
            "}\n");
  EXPECT_TRUE(fs::exists(image()));
}

// Pass-through output of host programs goes to standard error in JSON mode only.
TEST_F(CliBuild, HostProgramOutputNeverReachesTheDocument) {
  host_.respond("qemu-img", "echo 'Formatting image, fmt=raw'");
  auto r = build({"--json", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // accept() returns false on malformed input or trailing text instead of throwing, so the output
  // can be shown in the failure message.
  EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  EXPECT_NE(r.err.find("Formatting image, fmt=raw"), std::string::npos) << r.err;
  r = build({"--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Quiet drops the tool's own console lines but not what a host program prints.
  EXPECT_NE(r.out.find("Formatting image, fmt=raw"), std::string::npos) << "text mode unchanged:\n" << r.out;
}

TEST_F(CliBuild, JsonCopyOutcomesAndExitStatusAgree) {
  const std::string lost = host_.path("no/such/dir/out.img");
  // Asking for clean-up together with a copy that cannot succeed shows the order: the copy comes
  // first, and its failure leaves the work directory in place.
  auto r = build({"--json", "--quiet", "--clean", "--output", lost});
  expectFailure(r, "failed to copy to output: open " + lost + ": no such file or directory");
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["error"], "failed to copy to output: open " + lost + ": no such file or directory");
  EXPECT_EQ(doc["failed_step"], "copy");
  EXPECT_FALSE(doc.contains("output_file"));
  EXPECT_TRUE(fs::exists(image())) << "no clean-up after a failed copy";

  const std::string out = host_.path("copy.img");
  // The short forms of the options used above, this time without quiet so that the clean-up line
  // can be looked for on standard error.
  r = build({"-j", "-c", "-o", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["output_file"], out);
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_FALSE(doc.contains("failed_step"));
  EXPECT_NE(r.err.find("🧹 Cleanup completed\n"), std::string::npos) << r.err;
  // Clean-up removes the whole work directory, so the copy must lie outside it to survive.
  EXPECT_FALSE(fs::exists(host_.workDir()));
  // rfind with position 0 can match only at the start, so this is a prefix test on the
  // placeholder's first line.
  EXPECT_EQ(readText(out).rfind("oakrune image: web & db\n", 0), 0u) << readText(out);
}

TEST_F(CliBuild, TextModeLinesCopyAndTimeTable) {
  const std::string out = host_.path("copy.img");
  auto r = build({"--output", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string documented = kSummary + "\n✅ Build completed successfully!\n📁 Image created: " + image() +
                                 "\n📊 Work directory: " + host_.workDir() + "\n📋 Copied to: " + out + "\n";
  // Fatal because substr() below throws when the output is shorter than the documented part.
  ASSERT_TRUE(r.out.starts_with(documented)) << r.out;
  // After the documented lines: the image steps, the stages under "stages", and the total.
  const std::string table = r.out.substr(documented.size());
  EXPECT_TRUE(std::regex_match(table, std::regex("\n⏱️  Time per step:\n"
                                                 "  extract +[0-9]+\\.[0-9] s\n"
                                                 "  stages +[0-9]+\\.[0-9] s\n"
                                                 "    1 org\\.millrace\\.qemu +[0-9]+\\.[0-9] s\n"
                                                 "  disk image +[0-9]+\\.[0-9] s\n"
                                                 "  copy +[0-9]+\\.[0-9] s\n"
                                                 "  total +[0-9]+\\.[0-9] s\n")))
      << table;
  // Compared by digest: a sparse raw image is never read into memory.
  EXPECT_EQ(oak::sbom::fileSha256(out).value_or("unreadable"), oak::sbom::fileSha256(image()).value_or(""));
  // Standard error is no terminal here: no live status.
  EXPECT_EQ(r.err.find("\033[K"), std::string::npos);
  EXPECT_EQ(r.err.find("starts at"), std::string::npos) << "stage start lines only with -v";

  // The first copy is removed so that the file found after the next build can only come from that
  // build.
  fs::remove(out);
  r = build({"--quiet", "--output", out, "--clean"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(host_.workDir()));

  r = build({"-v"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("msg=\"Stage 1/1 \\(org\\.millrace\\.qemu\\) starts at [0-9]+\\.[0-9] s\"")))
      << r.err;
}

TEST_F(CliBuild, TextModeCopyFailureFailsBeforeCleanUp) {
  const std::string lost = host_.path("no/such/dir/out.img");
  auto r = build({"--clean", "--output", lost});
  expectFailure(r, "failed to copy to output: open " + lost + ": no such file or directory");
  EXPECT_EQ(r.out.find("🧹"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(image())) << "no clean-up after a failed copy";
}

TEST_F(CliBuild, CleanOutsideTmpRemovesNothing) {
  // Relative to the sandbox, so the path does not start with /tmp/.
  auto r = host_.run({"build", "--allow-placeholder", "--clean", "-w", "here", "recipe.yml"});
  // Declining to remove the directory is not an error: the build still succeeds and says why the
  // directory was kept.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("📊 Work directory: here\nWork directory kept: cleanup removes only directories below /tmp/\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Cleanup completed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(host_.path("here/output/web & db.img")));
}

TEST_F(CliBuild, FailingStageLogsBothErrorBlocksInOrder) {
  // Two stages that succeed come before the failing one, so the stage number 3 and the zero-based
  // directory prefix 02 can be told apart. The third stage's repository path climbs out of the
  // work directory, which makes it fail.
  host_.writeFile("bad.yml", R"(name: web & db
base-image: oak-test/base:1
stages:
  - type: org.millrace.debian.apt
  - type: org.millrace.debian.apt
  - type: org.millrace.debian.ostree
    options:
      ostree_repo: ../stop
      Password: hidden
output:
  formats: [raw]
)");
  const std::string w = host_.workDir();
  auto r = host_.run({"build", "-w", w, "bad.yml"});
  // The messages nest: the cause is wrapped in the stage error, which is wrapped again in the
  // final error line. The first log block reports the bare cause and the second the stage error.
  const std::string cause = "failed to create OSTree repo directory: path ../stop leaves " + w;
  const std::string stageError = "stage 3 (org.millrace.debian.ostree) failed: " + cause;
  expectFailure(r, "build failed: stage execution failed: " + stageError);
  const std::vector<std::string> lines = {
      "level=info msg=\"Executing stage 3/3: org.millrace.debian.ostree\"",
      "level=info msg=\"Executing stage 3/3: org.millrace.debian.ostree\"",
      "level=info msg=\"Executing OSTree stage\"",
      "level=error msg=\"Stage execution failed:\"",
      "level=error msg=\"  Stage: 3/3 (org.millrace.debian.ostree)\"",
      "level=error msg=\"  Error: " + cause + "\"",
      "level=error msg=\"  Stage options: map[ostree_repo:../stop]\"",
      "level=error msg=\"  Work directory: " + w + "\"",
      "level=error msg=\"  Stage directory: " + w + "/stages/02-org.millrace.debian.ostree\"",
      "level=error msg=\"Build failed during stage execution:\"",
      "level=error msg=\"  Recipe: web & db\"",
      "level=error msg=\"  Base image: oak-test/base:1\"",
      "level=error msg=\"  Work directory: " + w + "\"",
      "level=error msg=\"  Error: " + stageError + "\"",
      "level=error msg=\"Debugging tips:\"",
      "level=error msg=\"  1. Check work directory: " + w + "\"",
      "level=error msg=\"  2. Review stage logs in: " + w + "/stages/\"",
      "level=error msg=\"  3. Verify sudo access for file operations\"",
      "level=error msg=\"  4. Check available disk space\"",
  };
  // Each search starts where the last match ended. The entry listed twice therefore needs two
  // occurrences in the log, and a line that appears only earlier than its place counts as missing.
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = r.err.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
    at = found + line.size();
  }
  // The value of the Password option must not appear anywhere in the log; the options line above
  // lists ostree_repo alone.
  EXPECT_EQ(r.err.find("hidden"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Stage 3 completed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Stage 2 completed successfully"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(w + "/stages/02-org.millrace.debian.ostree"));
}

// A stage type the tool does not know (here a capital letter) is a recipe problem:
// the build lists it and stops before it pulls the base image or runs any stage.
// Without a terminal there is no shell to open: the build says so once and fails as it would.
TEST_F(CliBuild, ShellOnFailureWithoutATerminalIsIgnored) {
  host_.writeFile("bad.yml", "name: web\nbase-image: oak-test/base:1\nstages:\n  - type: org.millrace.debian.ostree\n"
                             "    options:\n      ostree_repo: ../stop\noutput:\n  formats: [raw]\n");
  auto r = host_.run({"build", "--shell-on-failure", "-w", host_.workDir(), "bad.yml"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The notice appears once and changes nothing else: the checks around it expect the ordinary
  // stage failure and exit status 1.
  EXPECT_EQ(countOf(r.err, "--shell-on-failure is ignored: standard input and output are not a terminal\n"), 1u) << r.err;
  EXPECT_EQ(countOf(r.err, "A shell in the tree"), 0u) << r.err;
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.ostree) failed")) << r.err;
}

TEST_F(CliBuild, UnknownStageTypeIsRefusedBeforeThePull) {
  // The two types differ only in one capital letter, so the first is accepted and the second
  // refused, which shows that type names are case-sensitive.
  host_.writeFile("bad.yml", R"(name: web
base-image: oak-test/base:1
stages:
  - type: org.millrace.debian.apt
  - type: org.millrace.debian.Apt
output:
  formats: [raw]
)");
  const std::string w = host_.workDir();
  auto r = host_.run({"build", "-w", w, "bad.yml"});
  // The expected message spans two lines, a count and an indented entry for the stage, and
  // expectFailure() still treats it as one error at the end of the output.
  expectFailure(r, "recipe validation failed: recipe has 1 problem:\n"
                   "  stage 2 (org.millrace.debian.Apt): unknown stage type: org.millrace.debian.Apt");
  EXPECT_TRUE(host_.calls("podman").empty()) << host_.callLog();
  EXPECT_FALSE(fs::exists(w + "/stages")) << r.err;

  // The validate command must report the same problem in the same words, so a recipe can be
  // checked without starting a build.
  r = host_.run({"validate", "bad.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("stage 2 (org.millrace.debian.Apt): unknown stage type: org.millrace.debian.Apt"),
            std::string::npos)
      << r.err;
}
