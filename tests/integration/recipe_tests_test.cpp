// The recipe's tests section through the real binary: validate and build refuse a bad
// one before any work, and `oakrune test` reports what stops it in all its outputs
// (the error line, the JSON document, the JUnit file) without starting a machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakehost.h"

using oak::testing::FakeHost;
using oak::testing::readText;

namespace {

std::string recipeWith(const std::string& tests) {
  return "name: web\nbase-image: oak-test/base:1\nstages:\n  - type: org.millrace.debian.locale\n    options:\n"
         "      language: C.UTF-8\noutput:\n  formats: [raw]\n" + tests;
}

constexpr const char* kBadRegex = "tests:\n  - name: up\n    run: id\n    expect:\n      output: \"(\"\n";

TEST(RecipeTestsCli, ValidateCountsGoodTestsAndRefusesBadOnes) {
  FakeHost host;
  host.writeFile("good.yml", recipeWith("tests:\n  - name: up\n    run: id\n  - name: two\n    run: \"true\"\n"));
  auto r = host.run({"validate", "good.yml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("   Stages: 1\n   Tests: 2\n"), std::string::npos) << r.out;

  host.writeFile("bad.yml", recipeWith(kBadRegex));
  r = host.run({"validate", "bad.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: ❌ Recipe validation failed: test 1 (\"up\"): invalid expect.output \"(\": "), std::string::npos) << r.err;
}

TEST(RecipeTestsCli, BuildRefusesABadSectionBeforeThePull) {
  FakeHost host;
  host.install({"podman"});
  host.writeFile("bad.yml", recipeWith("tests:\n  - name: up\n    run: id\n    timeout: 0\n"));
  auto r = host.run({"build", "--json", "-w", host.path("work"), "bad.yml"});
  EXPECT_EQ(r.exitCode, 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["failed_step"], "recipe");
  EXPECT_EQ(doc["error"], "recipe validation failed: test 1 (\"up\"): timeout: want a whole number from 1 to 3600, not 0");
  EXPECT_TRUE(host.calls("podman").empty());

  // --test wants tests, and a standard output of its own.
  host.writeFile("none.yml", recipeWith(""));
  r = host.run({"build", "--test", "-w", host.path("work"), "none.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: --test: the recipe has no tests\n"), std::string::npos) << r.err;
  host.writeFile("good.yml", recipeWith("tests:\n  - name: up\n    run: id\n"));
  r = host.run({"build", "--test", "--json", "-w", host.path("work"), "good.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"], "--test prints its own report: use oakrune test --json after the build");
  EXPECT_TRUE(host.calls("podman").empty());
}

TEST(RecipeTestsCli, TestReportsWhatStopsItInEveryOutput) {
  FakeHost host;
  host.install({"qemu-system-x86_64"});
  host.writeFile("image.img", std::string(1024, '\0'));
  struct Case {
    std::string recipe;
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {recipeWith(kBadRegex), {}, "recipe validation failed: test 1 (\"up\"): invalid expect.output \"(\": "},
      {recipeWith(""), {}, "the recipe has no tests"},
      {recipeWith("tests:\n  - name: up\n    run: id\n"), {}, "no user to log in as: the recipe has no users stage; give --login USER"},
      {recipeWith("tests:\n  - name: up\n    run: id\n"), {"--login", "debian"}, "not a disk image: "},
  };
  for (const auto& c : cases) {
    host.writeFile("r.yml", c.recipe);
    std::vector<std::string> args{"test", "--json", "--junit", host.path("report.xml"), "--recipe", "r.yml"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("image.img");
    auto r = host.run(args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["exit_code"], 1);
    EXPECT_EQ(doc["recipe"], "web");
    EXPECT_TRUE(doc["tests"].empty());
    EXPECT_TRUE(doc["error"].get<std::string>().starts_with(c.error)) << doc.dump();
    EXPECT_NE(r.err.find("Error: " + c.error), std::string::npos) << r.err;
    const std::string xml = readText(host.path("report.xml"));
    EXPECT_NE(xml.find("<testsuite name=\"oakrune.web\" tests=\"0\" failures=\"0\""), std::string::npos) << xml;
    EXPECT_TRUE(host.calls("qemu-system-x86_64").empty()) << c.error;
  }
  auto r = host.run({"test", "image.img"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: --recipe RECIPE is required (the tests are the recipe's)"), std::string::npos) << r.err;
}

}  // namespace
