// `oakrune verify` and `build --sign-key` through the real binary: the exit status,
// the one line per check, the JSON document, and a bad key refused before any work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fakehost.h"
#include "sbom/image_sbom.h"

using oak::testing::FakeHost;

TEST(VerifyCommand, FailedChecksAreLinesAndStatusOne) {
  FakeHost host;
  const std::string image = host.writeFile("out/web.img", "image bytes");
  auto r = host.run({"verify", image});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "FAILED provenance: no provenance beside " + image + " (give --provenance FILE)\n");
  EXPECT_EQ(r.err, "Error: verification failed: 1 of 1 checks\n");

  // A FIFO as the image is refused, not read (it would block).
  ASSERT_EQ(::mkfifo(host.path("out/fifo.img").c_str(), 0600), 0);
  host.writeFile("out/fifo.provenance.json", R"({"_type": "https://in-toto.io/Statement/v1", "predicateType": "https://slsa.dev/provenance/v1"})");
  r = host.run({"verify", host.path("out/fifo.img")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("FAILED image digest: " + host.path("out/fifo.img") + ": not a regular file\n"), std::string::npos) << r.out;

  // A statement that is not signed: the key's check fails, the digest's passes.
  const std::string statement = host.writeFile(
      "out/web.provenance.json",
      R"({"_type": "https://in-toto.io/Statement/v1", "predicateType": "https://slsa.dev/provenance/v1", "subject": [)"
      R"({"name": "web.img", "digest": {"sha256": "a6a17bbf2ce3ac0a42b57d8e8d8e9e18bb5e8a4b4ee57ee7a5bf2ae3a5f2b3f1"}}]})");
  const std::string key = host.writeFile("k.pub", "junk\n");
  r = host.run({"verify", "--json", "--key", key, image});
  EXPECT_EQ(r.exitCode, 1);
  const auto doc = nlohmann::json::parse(r.out);  // the whole of standard output
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_FALSE(doc["verified"]);
  EXPECT_EQ(doc["provenance"], statement);
  std::vector<std::pair<std::string, bool>> checks;
  for (const auto& c : doc["checks"]) checks.emplace_back(c["name"], c["ok"]);
  EXPECT_EQ(checks, (std::vector<std::pair<std::string, bool>>{
                        {"provenance", true}, {"signature", false}, {"statement", true}, {"image digest", false}}))
      << r.out;
  EXPECT_EQ(doc["checks"][1]["detail"], "public key " + key + ": not a PEM public key (or it is encrypted)");
}

TEST(VerifyCommand, ABadSigningKeyFailsTheBuildBeforeAnyWork) {
  FakeHost host;
  host.install({"podman", "bwrap"});
  const std::string recipe = host.writeFile("r.yml", "name: web\nbase-image: debian:trixie\nstages:\n  - type: org.millrace.debian.apt\noutput:\n  formats: [raw]\n");
  const std::string key = host.writeFile("key.pem", "-----BEGIN PRIVATE KEY-----\nbad\n-----END PRIVATE KEY-----\n");
  auto r = host.run({"build", "--json", "--work-dir", host.workDir(), "--sign-key", key, recipe});
  EXPECT_EQ(r.exitCode, 1);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"], "signing key " + key + ": not a PEM private key (or it is encrypted)");
  EXPECT_EQ(doc["failed_step"], "options");
  EXPECT_TRUE(host.calls("podman").empty()) << host.callLog();
  // The key's text is in no output.
  EXPECT_EQ(r.out.find("bad\n"), std::string::npos);
  EXPECT_EQ(r.err.find("BEGIN PRIVATE KEY"), std::string::npos) << r.err;
}

TEST(VerifyCommand, RebuildNeedsTheRecordedRecipeAndEpoch) {
  FakeHost host;
  const std::string image = host.writeFile("out/web.img", "image bytes");
  const std::string recipe = host.writeFile("web.yml", "name: web\n");
  const std::string recipeSha = *oak::sbom::fileSha256(recipe);
  auto statement = [&](const std::string& recipeDigest, const std::string& epoch) {
    host.writeFile("out/web.provenance.json",
                   R"({"_type": "https://in-toto.io/Statement/v1", "predicateType": "https://slsa.dev/provenance/v1",)"
                   R"("subject": [{"name": "web.img", "digest": {"sha256": ")" + *oak::sbom::fileSha256(image) +
                       R"("}}], "predicate": {"buildDefinition": {"externalParameters": {)" + epoch +
                       R"("recipe": {"file": "web.yml", "digest": {"sha256": ")" + recipeDigest + R"("}}}}}})");
  };
  statement(std::string(64, '0'), R"("sourceDateEpoch": 1, )");
  auto r = host.run({"verify", "--rebuild", image});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("FAILED recipe: sha256 of web.yml is " + recipeSha + ", the provenance records " +
                       std::string(64, '0') + "\n"),
            std::string::npos)
      << r.out;

  statement(recipeSha, "");
  r = host.run({"verify", "--rebuild", "--recipe", recipe, image});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("ok     recipe: " + recipe), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("FAILED rebuild: the build had no SOURCE_DATE_EPOCH: its bytes do not repeat\n")) << r.out;
}
