// The build's JSON result document: key order, indentation, HTML-safe escaping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/json_result.h"

using oak::cli::BuildReport;
using oak::cli::escapeForHtml;
using oak::cli::renderBuildReport;

namespace {
// Leaves success, exitCode, error, failedStep and outputFile at their defaults, so the first test
// pins those too: success true, exit_code 0, no error or output_file key. The other tests copy
// this report and change only the fields they are about.
BuildReport sampleReport() {
  BuildReport r;
  r.recipe = "web & db <prod>";
  r.baseImage = "debian:trixie";
  r.stages = 3;
  r.outputFormats = {"raw", "qcow2"};
  r.imagePath = "/w/output/web.img";
  // 5368709120 is 5 * 2^30, more than 32 bits can hold, so a narrowed byte count would show. The
  // empty digest of the second image must leave out its "sha256" key rather than print an empty
  // string.
  r.images = {{"raw", "/w/output/web.img", 5368709120, "9f86d081"}, {"qcow2", "/w/output/web.qcow2", 1024, ""}};
  r.workDirectory = "/w";
  r.buildTime = "2024-05-01T10:00:00+02:00";
  // Durations are rounded to three decimals: 12.34567 becomes 12.346. The stage's 10.0004 becomes
  // 10.0, still written as a fraction and not as the integer 10.
  r.durationSeconds = 12.34567;
  r.stageTimings = {{"org.millrace.debian.apt", 10.0004, false}};
  return r;
}
}  // namespace

TEST(CliJsonResult, SortedKeysTwoSpaceIndentAndEscapedMarkup) {
  // The comparison covers the whole text, so a key added to the report, a changed default or a
  // lost final newline fails here until the expected text is updated with it.
  EXPECT_EQ(renderBuildReport(sampleReport()),
            "{\n"
            "  \"base_image\": \"debian:trixie\",\n"
            "  \"build_time\": \"2024-05-01T10:00:00+02:00\",\n"
            "  \"duration_seconds\": 12.346,\n"
            "  \"exit_code\": 0,\n"
            "  \"image_path\": \"/w/output/web.img\",\n"
            "  \"image_reused\": false,\n"
            "  \"images\": [\n"
            "    {\n"
            "      \"bytes\": 5368709120,\n"
            "      \"format\": \"raw\",\n"
            "      \"path\": \"/w/output/web.img\",\n"
            "      \"sha256\": \"9f86d081\"\n"
            "    },\n"
            "    {\n"
            "      \"bytes\": 1024,\n"
            "      \"format\": \"qcow2\",\n"
            "      \"path\": \"/w/output/web.qcow2\"\n"
            "    }\n"
            "  ],\n"
            "  \"output_formats\": [\n"
            "    \"raw\",\n"
            "    \"qcow2\"\n"
            "  ],\n"
            "  \"recipe\": \"web \\u0026 db \\u003cprod\\u003e\",\n"
            "  \"stage_timings\": [\n"
            "    {\n"
            "      \"cached\": false,\n"
            "      \"outcome\": \"ran\",\n"
            "      \"seconds\": 10.0,\n"
            "      \"type\": \"org.millrace.debian.apt\"\n"
            "    }\n"
            "  ],\n"
            "  \"stages\": 3,\n"
            "  \"success\": true,\n"
            "  \"work_directory\": \"/w\"\n"
            "}\n");
}

TEST(CliJsonResult, FailureAndCopyOutcomeKeys) {
  BuildReport failed = sampleReport();
  failed.success = false;
  failed.exitCode = 1;
  failed.error = "failed to copy to output: open /no/dir/x.img: no such file or directory";
  failed.failedStep = "copy";
  // Parsing first keeps these checks independent of layout and key order, which the exact
  // comparison above already covers.
  auto doc = nlohmann::json::parse(renderBuildReport(failed));
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["error"], "failed to copy to output: open /no/dir/x.img: no such file or directory");
  EXPECT_EQ(doc["failed_step"], "copy");
  EXPECT_FALSE(doc.contains("output_file"));
  // Absence is the signal: a successful report has no "failed_step" key at all, so a reader can
  // test for the key itself.
  EXPECT_FALSE(nlohmann::json::parse(renderBuildReport(sampleReport())).contains("failed_step"));

  BuildReport copied = sampleReport();
  copied.outputFile = "out & more.img";
  std::string text = renderBuildReport(copied);
  EXPECT_NE(text.find("\"output_file\": \"out \\u0026 more.img\""), std::string::npos) << text;
  EXPECT_FALSE(nlohmann::json::parse(text).contains("error"));
  // The escapes still decode to the original text.
  EXPECT_EQ(nlohmann::json::parse(text)["recipe"], "web & db <prod>");
}

TEST(CliJsonResult, EscapingStaysInsideStringsAndRespectsEscapes) {
  // The inputs are already serialized JSON, so the function must follow string boundaries itself.
  // In the third case, a scan that took the second backslash as escaping the quote would believe
  // the string continues, lose its place and treat the & as lying outside a string.
  struct {
    const char* dumped;
    const char* expected;
  } cases[] = {
      {R"("a<b")", R"("a\u003cb")"},
      {R"("q\"<\\")", R"("q\"\u003c\\")"},                // escaped quote does not end the string
      {R"("\\" : "&")", R"("\\" : "\u0026")"},            // escaped backslash before the closing quote
      {"\"line\xE2\x80\xA8sep\"", R"("line\u2028sep")"},  // JavaScript line separator
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},              // other UTF-8 unchanged
      {R"({"k": [1, true, null]})", R"({"k": [1, true, null]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForHtml(c.dumped), c.expected) << c.dumped;
}

TEST(CliJsonResult, InvalidUtf8DoesNotThrow) {
  BuildReport r = sampleReport();
  // 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such a byte under its default strict
  // handling. The renderer has to replace it so that a report still comes out.
  r.recipe = "bad\xFFname";
  std::string text;
  ASSERT_NO_THROW(text = renderBuildReport(r));
  EXPECT_NE(text.find("bad\xEF\xBF\xBDname"), std::string::npos);  // U+FFFD
}
