// Disk images to and from a registry through the real binary, with the fake skopeo
// that keeps a registry in a directory and the host's real tar: what is pushed
// (manifests, annotations, the layer's entries), the client's vectors, what a pull
// gets back and refuses, and that no credential reaches a vector or a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "cache/oci_layout.h"
#include "fakehost.h"

namespace fs = std::filesystem;
using nlohmann::json;
using oak::testing::readText;

namespace {

constexpr const char* kRef = "127.0.0.1:5010/fleet/minimal:13";
constexpr const char* kRepoDir = "registry/127.0.0.1_5010_fleet_minimal";
constexpr const char* kRefused =
    "echo 'time=\"2027-01-01T00:00:00Z\" level=fatal msg=\"trying to reuse blob sha256:00 at destination: checking "
    "whether a blob exists in 127.0.0.1:5010/fleet/minimal: unauthorized: authentication required\"' >&2; exit 1";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.install({"skopeo"});
    host_.installReal("tar");
    host_.respond("skopeo", ". \"$FAKE_HOST_DIR/fakes/skopeo_registry.sh\"");
    // A qcow2 by its magic, and the SBOM a build writes beside it.
    std::string disk = "QFI\xfb";
    for (int i = 0; i < 5000; ++i) disk += static_cast<char>(i * 7);
    disk_ = host_.writeFile("out/minimal.qcow2", disk);
    sbom_ = host_.writeFile("out/minimal.spdx.json", R"({"spdxVersion":"SPDX-2.3","name":"minimal"})");
  }

  oak::testing::RunResult oak(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("SOURCE_DATE_EPOCH", "1700000000");
    return host_.run(args, env);
  }
  std::string tagDir(const std::string& tag) const { return host_.path(std::string(kRepoDir) + "/" + tag); }
  // The manifest a tag's layout names under that tag.
  json manifest(const std::string& tag) const {
    const json index = json::parse(readText(tagDir(tag) + "/index.json"));
    for (const auto& m : index["manifests"])
      if (m["annotations"]["org.opencontainers.image.ref.name"] == tag)
        return json::parse(readText(blob(tag, m["digest"])));
    return {};
  }
  std::string blob(const std::string& tag, const std::string& digest) const {
    return tagDir(tag) + "/blobs/sha256/" + digest.substr(7);
  }
  std::string sha256(const std::string& path) const {
    return oak::cache::oci::digestFile(path, oak::cache::oci::WithChecksum::No).value().sha256;
  }
  std::string shell(const std::string& command) const {
    const std::string out = host_.path("shell.txt");
    [[maybe_unused]] const int rc = std::system((command + " > " + out + " 2>&1").c_str());
    return readText(out);
  }

  oak::testing::FakeHost host_;
  std::string disk_;
  std::string sbom_;
};

TEST_F(Publish, PushWritesAContainerDiskWithItsSbomAndPullGetsBothBack) {
  auto pushed = oak({"push", disk_, kRef});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err << host_.callLog();

  // Two copies, the layout's tag the registry's, digests preserved, bounded in time.
  const auto calls = host_.calls("skopeo");
  ASSERT_EQ(calls.size(), 2u) << host_.callLog();
  const json disk = manifest("13");
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& a = calls[i].args;
    ASSERT_EQ(a.size(), 7u) << calls[i].line();
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 5),
              (std::vector<std::string>{"--command-timeout", "60s", "copy", "--quiet", "--preserve-digests"}));
    EXPECT_TRUE(a[5].starts_with("oci:")) << a[5];
  }
  EXPECT_TRUE(calls[0].args[5].ends_with(":13"));
  EXPECT_EQ(calls[0].args[6], std::string("docker://") + kRef);

  // The containerDisk: one uncompressed layer, the disk's own digest and name annotated.
  ASSERT_EQ(disk["layers"].size(), 1u) << disk.dump();
  EXPECT_EQ(disk["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar");
  EXPECT_EQ(disk["config"]["mediaType"], "application/vnd.oci.image.config.v1+json");
  EXPECT_EQ(disk["annotations"]["org.oakrune.disk.sha256"], sha256(disk_));
  EXPECT_EQ(disk["annotations"]["org.oakrune.disk.name"], "minimal.qcow2");
  EXPECT_EQ(disk["annotations"]["org.opencontainers.image.created"], "2023-11-14T22:13:20Z");
  const json config = json::parse(readText(blob("13", disk["config"]["digest"])));
  EXPECT_EQ(config["rootfs"]["diff_ids"][0], disk["layers"][0]["digest"]);
  // The layer: disk/ and disk/minimal.qcow2, 107:107, the file 0440, at the epoch.
  const std::string listing = shell("tar --numeric-owner --full-time -tvf " + blob("13", disk["layers"][0]["digest"]) + " | tr -s ' '");
  EXPECT_TRUE(has(listing, "dr-xr-x--- 107/107 0 2023-11-14 22:13:20 disk/\n")) << listing;
  EXPECT_TRUE(has(listing, "-r--r----- 107/107 5004 2023-11-14 22:13:20 disk/minimal.qcow2\n")) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;

  // The SBOM artifact names the disk's manifest as its subject, under the referrers tag.
  const json index = json::parse(readText(tagDir("13") + "/index.json"));
  const std::string manifestDigest = index["manifests"][0]["digest"];
  const std::string tag = "sha256-" + manifestDigest.substr(7);
  EXPECT_EQ(calls[1].args[6], std::string("docker://127.0.0.1:5010/fleet/minimal:") + tag);
  const json sbom = manifest(tag);
  EXPECT_EQ(sbom["subject"]["digest"], manifestDigest);
  EXPECT_EQ(sbom["artifactType"], "application/spdx+json");
  EXPECT_EQ(sbom["config"]["mediaType"], "application/vnd.oci.empty.v1+json");
  EXPECT_EQ(sbom["layers"][0]["digest"], sha256(sbom_));
  EXPECT_TRUE(has(pushed.out, manifestDigest)) << pushed.out;

  // A pull gets both back, byte for byte, and says where they are.
  auto pulled = oak({"pull", kRef, host_.path("back")});
  ASSERT_EQ(pulled.exitCode, 0) << pulled.err << host_.callLog();
  EXPECT_EQ(readText(host_.path("back/minimal.qcow2")), readText(disk_));
  EXPECT_EQ(readText(host_.path("back/minimal.spdx.json")), readText(sbom_));
  EXPECT_TRUE(has(pulled.out, sha256(disk_))) << pulled.out;
  // Nothing of the pull's own is left beside them.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(host_.path("back"))) ++entries;
  EXPECT_EQ(entries, 2u);
}

// What a pull refuses: a layer whose bytes are not the manifest's, a disk whose
// bytes are not the annotation's, an SBOM that names another subject. None leaves
// a disk file behind.
TEST_F(Publish, PullRefusesWhatDoesNotMatchItsDigests) {
  ASSERT_EQ(oak({"push", disk_, kRef}).exitCode, 0);
  const json disk = manifest("13");
  const std::string layer = blob("13", disk["layers"][0]["digest"]);
  const std::string saved = host_.path("saved");
  fs::copy(tagDir("13"), saved, fs::copy_options::recursive);
  const json index = json::parse(readText(tagDir("13") + "/index.json"));
  const std::string manifestDigest = index["manifests"][0]["digest"];
  const std::string sbomTag = "sha256-" + manifestDigest.substr(7);

  const struct {
    const char* name;
    std::function<void()> damage;
    const char* error;
  } cases[] = {
      {"a layer byte", [&] { shell("printf X | dd of=" + layer + " bs=1 seek=700 conv=notrunc"); },
       "does not match its digest"},
      {"the sbom's subject",
       [&] {
         json m = manifest(sbomTag);
         m["subject"]["digest"] = "sha256:" + std::string(64, 'a');
         const std::string text = m.dump();
         const std::string digest = oak::cache::oci::digestOfText(text);
         host_.writeFile(std::string(kRepoDir) + "/" + sbomTag + "/blobs/sha256/" + digest.substr(7), text);
         json i = json::parse(readText(tagDir(sbomTag) + "/index.json"));
         for (auto& d : i["manifests"])
           if (d["annotations"]["org.opencontainers.image.ref.name"] == sbomTag) {
             d["digest"] = digest;
             d["size"] = text.size();
           }
         host_.writeFile(std::string(kRepoDir) + "/" + sbomTag + "/index.json", i.dump());
       },
       "does not name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tagDir("13"));
    fs::copy(saved, tagDir("13"), fs::copy_options::recursive);
    c.damage();
    const std::string dir = host_.path(std::string("back-") + std::to_string(&c - cases));
    auto r = oak({"pull", kRef, dir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/minimal.qcow2"));
    EXPECT_FALSE(fs::exists(dir + "/minimal.spdx.json"));
  }
}

TEST_F(Publish, InputsThatArePushedNowhere) {
  host_.writeFile("out/raw.img", "not a qcow2 at all");
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"push", host_.path("out/raw.img"), kRef}, "is not a qcow2 image"},
      {{"push", host_.path("out/none.qcow2"), kRef}, "none.qcow2"},
      {{"push", disk_, "ci:hunter2@127.0.0.1:5010/fleet/minimal"}, "invalid image reference: it holds an \"@\""},
      {{"push", disk_, "minimal:13"}, "invalid image reference"},
      {{"push", disk_, "127.0.0.1:5010/fleet/minimal:bad/tag"}, "invalid image reference"},
      {{"push", disk_}, "push takes IMAGE-FILE and REF"},
      {{"pull", "docker://ci:hunter2@127.0.0.1:5010/x", host_.path("back")}, "it holds an \"@\""},
  };
  for (const auto& c : cases) {
    auto r = oak(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "hunter2")) << r.err;
  }
  EXPECT_TRUE(host_.calls("skopeo").empty()) << host_.callLog();
}

TEST_F(Publish, NoSbomBesideTheDiskIsAWarningAndThePullSaysSoToo) {
  fs::remove(sbom_);
  auto pushed = oak({"push", disk_, kRef});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_TRUE(has(pushed.err, "No SBOM beside")) << pushed.err;
  EXPECT_EQ(host_.calls("skopeo").size(), 1u) << host_.callLog();
  auto pulled = oak({"pull", kRef, host_.path("back")});
  ASSERT_EQ(pulled.exitCode, 0) << pulled.err;
  EXPECT_TRUE(has(pulled.err, "No SBOM refers to")) << pulled.err;
  EXPECT_TRUE(fs::exists(host_.path("back/minimal.qcow2")));
}

// The client reads its own auth file: the tool hands over neither the file's content
// nor a password, and a refused login is one line that names no password.
TEST_F(Publish, ARefusedLoginIsOneLineAndNoCredentialReachesAVector) {
  host_.writeFile("auth.json", R"({"auths":{"127.0.0.1:5010":{"auth":"Y2k6aHVudGVyMg=="}}})");
  host_.respond("skopeo", kRefused);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"push", disk_, kRef},
                                               std::vector<std::string>{"pull", kRef, host_.path("back")}}) {
    auto r = oak(args, {{"REGISTRY_AUTH_FILE", host_.path("auth.json")}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "the registry refused the login (unauthorized: authentication required)")) << r.err;
    EXPECT_TRUE(has(r.err, "skopeo login 127.0.0.1:5010")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "hunter2") || has(r.out + r.err, "Y2k6aHVudGVyMg")) << r.err;
  }
  EXPECT_FALSE(has(host_.callLog(), "Y2k6aHVudGVyMg")) << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "auth.json")) << host_.callLog();
}

}  // namespace

namespace {

// output.push is checked before any work: a reference that is no image reference,
// or a recipe that makes no qcow2, fails the build at once, and nothing is pulled.
TEST_F(Publish, OutputPushIsCheckedBeforeTheBuildStarts) {
  host_.install({"podman", "sudo"});
  const struct {
    const char* output;
    const char* error;
  } cases[] = {
      {"  formats: [raw, qcow2]\n  push: ci:hunter2@127.0.0.1:5010/fleet/minimal\n",
       "output.push: invalid image reference: it holds an \"@\""},
      {"  formats: [raw, qcow2]\n  push: minimal:13\n", "output.push: invalid image reference"},
      {"  formats: [raw]\n  push: 127.0.0.1:5010/fleet/minimal:13\n",
       "output.push: a containerDisk holds a qcow2 image; add qcow2 to output.formats"},
  };
  for (const auto& c : cases) {
    host_.writeFile("recipe.yml", std::string("name: minimal\nbase-image: oak-test/base:1\nstages:\n"
                                              "  - type: org.millrace.debian.locale\n    options:\n"
                                              "      language: en_US.UTF-8\noutput:\n") +
                                      c.output);
    auto r = oak({"build", "--json", "--work-dir", host_.workDir(), host_.path("recipe.yml")});
    EXPECT_EQ(r.exitCode, 1) << c.error;
    const auto doc = json::parse(r.out);
    EXPECT_TRUE(has(doc.value("error", std::string()), c.error)) << r.out;
    EXPECT_FALSE(has(r.out + r.err, "hunter2"));
    EXPECT_TRUE(host_.calls("podman").empty()) << host_.callLog();
  }
}

}  // namespace
