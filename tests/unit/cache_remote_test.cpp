// The registry side of the stage cache: references, the client's vectors and how its
// failures read, and an entry's OCI layout written and checked blob by blob.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "cache/oci_layout.h"
#include "cache/remote.h"

namespace oak::cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CacheReference, AcceptsQualifiedRepositoriesOnly) {
  struct Case {
    const char* text;
    const char* want;  // the normal form, or part of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000/oakcache-e2e", "127.0.0.1:5000/oakcache-e2e", true},
      {"docker://registry.example/team/oak_cache.v1", "registry.example/team/oak_cache.v1", true},
      {"localhost/a/b--c", "localhost/a/b--c", true},
      {"[::1]:5000/cache", "[::1]:5000/cache", true},
      {"oakcache", "want HOST/REPOSITORY", false},
      {"team/oakcache", "must begin with the registry's host", false},
      {"registry.example/Team/cache", "lower-case letters", false},
      {"registry.example/team//cache", "lower-case letters", false},
      {"registry.example/cache-", "lower-case letters", false},
      {"registry.example/", "no repository after the host", false},
      {"registry.example:5000/cache:latest", "without a tag", false},
      {"registry.example/cache@sha256:00", "holds an \"@\"", false},
      {"bad_host.example/cache", "must begin with the registry's host", false},
      {"", "want HOST/REPOSITORY", false},
  };
  for (const auto& c : cases) {
    auto ref = parseReference(c.text);
    // This stops the test on a mismatch, because the lines below read either the value or the
    // error, and only one of them is there.
    ASSERT_EQ(ref.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(ref->text(), c.want) << c.text;
    else
      EXPECT_NE(ref.error().message().find(c.want), std::string::npos) << c.text << ": " << ref.error().message();
  }
  // What follows an "@" may be a password: never repeated.
  auto ref = parseReference("ci:s3cret@registry.example/team/cache");
  ASSERT_FALSE(ref);
  // The user name must stay out of the message as well as the password, so both are looked for.
  EXPECT_EQ(ref.error().message().find("s3cret"), std::string::npos) << ref.error().message();
  EXPECT_EQ(ref.error().message().find("ci:"), std::string::npos) << ref.error().message();

  // Commas, spaces, tabs and newlines all separate references, and the empty piece after the last
  // comma is dropped.
  EXPECT_EQ(splitReferences(" a.example/x,b.example/y\n\tc.example/z ,"),
            (std::vector<std::string>{"a.example/x", "b.example/y", "c.example/z"}));
}

TEST(CacheReference, ClientVectorsAreBoundedAndKeepDigests) {
  const Reference ref{.host = "127.0.0.1:5000", .path = "team/cache"};
  const std::string key(64, 'a');
  // Joins the program and its arguments into one list, so that a comparison covers the whole
  // command line, with the order and the splitting of its words.
  auto vec = [](const base::Command& c) {
    std::vector<std::string> v = {c.program};
    v.insert(v.end(), c.args.begin(), c.args.end());
    return v;
  };
  EXPECT_EQ(vec(listTagsCommand(ref)), (std::vector<std::string>{"skopeo", "--command-timeout", "5s", "list-tags",
                                                                 "docker://127.0.0.1:5000/team/cache"}));
  // With --raw the client prints the manifest as the registry holds it, not a summary of the
  // image. The key serves as the tag.
  EXPECT_EQ(vec(inspectCommand(ref, key)),
            (std::vector<std::string>{"skopeo", "--command-timeout", "5s", "inspect", "--raw",
                                      "docker://127.0.0.1:5000/team/cache:" + key}));
  // 400 << 20 is 400 MiB, which takes 100 seconds at 4 MiB/s; with the fixed minute that gives
  // 160s.
  EXPECT_EQ(vec(pullCommand(ref, key, "/c/.remote-x/layout", 400 << 20)),
            (std::vector<std::string>{"skopeo", "--command-timeout", "160s", "copy", "--quiet", "--preserve-digests",
                                      "docker://127.0.0.1:5000/team/cache:" + key, "oci:/c/.remote-x/layout:" + key}));
  // A push is the pull with source and target swapped. A size of 0 leaves just the fixed minute,
  // hence 60s.
  EXPECT_EQ(vec(pushCommand("/c/.remote-y/layout", ref, key, 0)),
            (std::vector<std::string>{"skopeo", "--command-timeout", "60s", "copy", "--quiet", "--preserve-digests",
                                      "oci:/c/.remote-y/layout:" + key, "docker://127.0.0.1:5000/team/cache:" + key}));
  // An auth file goes right after the command, as one word.
  EXPECT_EQ(vec(pushCommand("/c/.remote-y/layout", ref, key, 0, "/h/auth.json")),
            (std::vector<std::string>{"skopeo", "--command-timeout", "60s", "copy", "--authfile=/h/auth.json", "--quiet",
                                      "--preserve-digests", "oci:/c/.remote-y/layout:" + key,
                                      "docker://127.0.0.1:5000/team/cache:" + key}));
  // Both streams are read: the failure's words decide what it was.
  EXPECT_EQ(listTagsCommand(ref).output, base::Output::CaptureCombined);

  // A minute plus the entry at 4 MiB/s, for any size a registry may name.
  const struct {
    // A negative size counts as nothing, and the division drops fractions, so one byte under 4 MiB
    // still adds 0 seconds. 5 GiB is 5120 MiB and adds 1280. The largest size would give more
    // seconds than an int holds, so the result stops at the int's maximum.
    std::int64_t bytes;
    int seconds;
  } copies[] = {{-1, 60}, {(4 << 20) - 1, 60}, {5LL << 30, 60 + 1280}, {1000000000000LL, 60 + 238418},
                {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<int>::max()}};
  for (const auto& c : copies) EXPECT_EQ(copySeconds(c.bytes), c.seconds) << c.bytes;
}

TEST(CacheReference, ClientFailuresReadAsOneLineWithoutCredentials) {
  // From the client's log only the text of msg is kept: the progress line before it goes, the
  // escaped quotes are undone, and the user and password in the URL become "***".
  EXPECT_EQ(clientMessage("Getting image source signatures\ntime=\"2026-01-01T00:00:00Z\" level=fatal msg=\"pinging "
                          "registry: Get \\\"https://ci:pw@r.example/v2/\\\": connect: connection refused\"\n"),
            "pinging registry: Get \"https://***@r.example/v2/\": connect: connection refused");
  // The runner's failure text before a one-line answer: the log line's message still.
  EXPECT_EQ(clientMessage("exit status 1, output: time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"manifest unknown\""),
            "manifest unknown");
  // Trailing empty lines are not taken for the message; the last line with text is. Empty output
  // still gives words to show, so a failure never reads as blank.
  EXPECT_EQ(clientMessage("exit\n\n"), "exit");
  EXPECT_EQ(clientMessage(""), "no output");
  // A long message is cut: 400 characters come back as 303 bytes.
  EXPECT_EQ(clientMessage(std::string(400, 'x')).size(), 303u);

  struct Case {
    const char* output;
    // The same words can mean different things in the two steps. "Not found" is a plain miss in a
    // lookup but damage in a pull, and a digest mismatch or an unknown blob counts as damage only
    // in a pull. Refused connections, timeouts, an absent client and failed logins are Unreachable
    // in both.
    Failure lookup;
    Failure pull;
  };
  const std::vector<Case> cases = {
      {"fetching tags list: invalid status code from registry 404 (Not Found)", Failure::Missing, Failure::Damaged},
      {"reading manifest k in r: manifest unknown: manifest unknown", Failure::Missing, Failure::Damaged},
      {"dial tcp 127.0.0.1:5010: connect: connection refused", Failure::Unreachable, Failure::Unreachable},
      {"context deadline exceeded", Failure::Unreachable, Failure::Unreachable},
      {"exec: \"skopeo\": executable file not found in $PATH", Failure::Unreachable, Failure::Unreachable},
      {"unauthorized: authentication required", Failure::Unreachable, Failure::Unreachable},
      {"happened during read: Digest did not match, expected sha256:a, got sha256:b", Failure::Unreachable,
       Failure::Damaged},
      {"fetching blob: blob unknown to registry", Failure::Unreachable, Failure::Damaged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLookup(c.output), c.lookup) << c.output;
    EXPECT_EQ(classifyPull(c.output), c.pull) << c.output;
  }
}

// Each test gets a fresh directory with a small archive and snapshot, and an artifact that
// describes them. The values have to agree with the files and with each other: the size is that of
// tree.tar, the checksum is taken from it, and the parent is the last link of the chain. A test
// that wants a refusal breaks one of these on purpose.
class OciLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oak-oci-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write(dir_ + "/tree.tar", std::string(3000, 't'));
    write(dir_ + "/snapshot.snar", "GNU tar-1.34-2\n");
    auto sums = oci::digestFile(dir_ + "/tree.tar", oci::WithChecksum::Yes);
    ASSERT_TRUE(sums);
    artifact_.entry.key = std::string(64, 'c');
    artifact_.entry.id = "0123456789abcdef";
    artifact_.entry.parent = {.key = std::string(64, 'b'), .id = "feedfeedfeedfeed", .snapshot = ""};
    artifact_.entry.info = {.recipe = "minimal", .stage = 3, .stages = 6, .stageType = "org.millrace.debian.kernel"};
    artifact_.entry.size = 3000;
    artifact_.entry.checksum = sums->xxh128;
    artifact_.entry.created = 1766361600;
    // The chain ends with the direct parent, so its last pair repeats the key and id of
    // entry.parent. A change to one needs the same change in the other, or the manifest is
    // refused.
    artifact_.chain = {{std::string(64, 'a'), "1111111111111111"}, {std::string(64, 'b'), "feedfeedfeedfeed"}};
    artifact_.toolVersion = "0.1.0";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the whole text is in the
  // file before anything reads it.
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Writes the layout and turns it into what a pull leaves: regular files only.
  std::string pulledLayout() {
    const std::string pushed = dir_ + "/push";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(oci::writeLayout(pushed, artifact_.entry.key, artifact_, dir_ + "/tree.tar", dir_ + "/snapshot.snar"));
    const std::string pulled = dir_ + "/pull";
    // The copy is needed because readLayout treats a link in place of a blob as a blob that is not
    // there.
    fs::copy(pushed, pulled, fs::copy_options::recursive);  // follows the links to the archive
    return pulled;
  }
  json manifestIn(const std::string& layout) {
    auto index = json::parse(read(layout + "/index.json"));
    // Blobs are files named by the bare hex digest, so substr(7) drops the seven characters of
    // "sha256:".
    return json::parse(read(layout + "/blobs/sha256/" + index["manifests"][0]["digest"].get<std::string>().substr(7)));
  }
  std::string blobOf(const std::string& layout, const json& descriptor) {
    return layout + "/blobs/sha256/" + descriptor["digest"].get<std::string>().substr(7);
  }
  std::string dir_;
  oci::Artifact artifact_;
};

TEST_F(OciLayout, ManifestNamesBlobsKeyParentChainAndVersion) {
  const std::string layout = pulledLayout();
  auto index = json::parse(read(layout + "/index.json"));
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], artifact_.entry.key);
  EXPECT_EQ(read(layout + "/oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  const json m = manifestIn(layout);
  EXPECT_EQ(m["schemaVersion"], 2);
  EXPECT_EQ(m["layers"].size(), 2u);
  EXPECT_EQ(m["layers"][0]["size"], 3000);
  EXPECT_EQ(read(blobOf(layout, m["layers"][0])), std::string(3000, 't'));
  EXPECT_EQ(read(blobOf(layout, m["layers"][1])), "GNU tar-1.34-2\n");
  // digestFile gives the digest with its "sha256:" prefix, in the form a descriptor uses, so the
  // two compare directly.
  EXPECT_EQ(oci::digestFile(blobOf(layout, m["layers"][0]), oci::WithChecksum::No)->sha256, m["layers"][0]["digest"]);
  // The complete set of annotations, so one added or dropped by the writer fails the comparison
  // too. Numbers appear as strings, since OCI annotations map strings to strings, and the creation
  // time 1766361600 is written as a UTC date.
  const json want = {{"org.oakrune.cache.key", std::string(64, 'c')},
                     {"org.oakrune.cache.id", "0123456789abcdef"},
                     {"org.oakrune.cache.parent", std::string(64, 'b')},
                     {"org.oakrune.cache.parent-id", "feedfeedfeedfeed"},
                     {"org.oakrune.cache.chain",
                      std::string(64, 'a') + ":1111111111111111 " + std::string(64, 'b') + ":feedfeedfeedfeed"},
                     {"org.oakrune.cache.xxh128", artifact_.entry.checksum},
                     {"org.oakrune.tool.version", "0.1.0"},
                     {"org.oakrune.cache.recipe", "minimal"},
                     {"org.oakrune.cache.stage", "3"},
                     {"org.oakrune.cache.stages", "6"},
                     {"org.oakrune.cache.stage-type", "org.millrace.debian.kernel"},
                     {"org.oakrune.cache.size", "3000"},
                     {"org.opencontainers.image.created", "2025-12-22T00:00:00Z"}};
  EXPECT_EQ(m["annotations"], want);
  const json config = json::parse(read(blobOf(layout, m["config"])));
  EXPECT_EQ(config["key"], std::string(64, 'c'));
  EXPECT_EQ(config["tool_version"], "0.1.0");

  // The way back: what the manifest recorded must give the same parent, time and chain that went
  // in.
  auto back = oci::readLayout(layout, artifact_.entry.key);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->artifact.entry.parent.id, "feedfeedfeedfeed");
  EXPECT_EQ(back->artifact.entry.created, 1766361600);
  EXPECT_EQ(back->artifact.chain, artifact_.chain);
  // The path names the blob inside the layout and not a copy of it, so it is of use only while
  // that directory exists.
  EXPECT_EQ(back->archivePath, blobOf(layout, m["layers"][0]));
}

TEST_F(OciLayout, DamagedOrPartialLayoutsAreRefused) {
  struct Case {
    const char* what;
    // The manifest passed in was parsed before the damage, so its descriptors still lead to the
    // blobs to be harmed.
    std::function<void(const std::string& layout, const json& manifest)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a changed byte",
       [&](const std::string& l, const json& m) {
         // Opening for both reading and writing keeps the contents. The file stays 3000 bytes
         // long, so the size agrees and only the digest can show the change.
         std::fstream f(blobOf(l, m["layers"][0]), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('X');
       },
       "does not match its digest"},
      {"a short archive", [&](const std::string& l, const json& m) { fs::resize_file(blobOf(l, m["layers"][0]), 10); },
       "is 10 bytes, the manifest says 3000"},
      {"no snapshot", [&](const std::string& l, const json& m) { fs::remove(blobOf(l, m["layers"][1])); },
       "is missing"},
      {"a link for a blob",
       [&](const std::string& l, const json& m) {
         fs::remove(blobOf(l, m["layers"][0]));
         // The link leads to the very same bytes, so the refusal is about the kind of file and not
         // about its contents.
         fs::create_symlink(dir_ + "/tree.tar", blobOf(l, m["layers"][0]));
       },
       "is missing"},
      {"a changed manifest",
       [&](const std::string& l, const json& m) {
         std::string text = m.dump();
         // Turning "minimal" into "Minimal" keeps the JSON valid and its length the same, which
         // leaves the digest as the only sign of the change.
         text[text.find("minimal")] = 'M';
         // The descriptor is built from the digest in the index so that blobOf returns the
         // manifest's own path; the altered text then sits under the old name.
         write(blobOf(l, json{{"digest", json::parse(read(l + "/index.json"))["manifests"][0]["digest"]}}), text);
       },
       "the manifest does not match its digest"},
      {"another tag",
       [&](const std::string& l, const json&) { write(l + "/index.json", R"({"schemaVersion":2,"manifests":[]})"); },
       "holds no manifest tagged"},
  };
  for (const auto& c : cases) {
    // Both directories must go before each case: fs::copy fails on files that already exist, and
    // damage from the case before would carry over.
    fs::remove_all(dir_ + "/push");
    fs::remove_all(dir_ + "/pull");
    const std::string layout = pulledLayout();
    c.damage(layout, manifestIn(layout));
    auto back = oci::readLayout(layout, artifact_.entry.key);
    ASSERT_FALSE(back) << c.what;
    EXPECT_NE(back.error().message().find(c.error), std::string::npos) << c.what << ": " << back.error().message();
  }

  // Blobs sound, but the archive is not what the entry's checksum says.
  fs::remove_all(dir_ + "/push");
  fs::remove_all(dir_ + "/pull");
  // The checksum is changed before the layout is written, so the manifest and every blob digest
  // agree with each other. Only hashing the archive again and comparing it with the entry's
  // checksum can find this.
  artifact_.entry.checksum = std::string(32, '0');
  auto back = oci::readLayout(pulledLayout(), artifact_.entry.key);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "the archive does not match the entry's checksum");
}

TEST_F(OciLayout, ManifestAnnotationsMustHoldTogether) {
  // The digests are made up and no blobs exist, which works because artifactOfManifest judges the
  // manifest's text alone. 15 is the length of the snapshot's line with its newline.
  const std::string text = oci::manifestOf(artifact_, oci::configOf(artifact_), {"sha256:" + std::string(64, '1'), ""},
                                           3000, {"sha256:" + std::string(64, '2'), ""}, 15);
  // The unchanged text must be accepted first, so that each refusal below is due to the one
  // annotation changed.
  ASSERT_TRUE(oci::artifactOfManifest(text));
  struct Case {
    const char* annotation;
    std::string value;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"org.oakrune.cache.key", "../../etc", "no valid key"},
      {"org.oakrune.cache.parent-id", "", "no valid parent"},
      {"org.oakrune.cache.chain", std::string(64, 'a') + ":1111111111111111", "chain and parent disagree"},
      {"org.oakrune.cache.chain", "x", "malformed"},
      {"org.oakrune.cache.xxh128", "zz", "no valid checksum"},
  };
  // The first chain case is well formed but ends at the "a" pair while the parent is "b"; the
  // second, "x", is not a key and id pair at all.
  for (const auto& c : cases) {
    json m = json::parse(text);
    m["annotations"][c.annotation] = c.value;
    auto a = oci::artifactOfManifest(m.dump());
    ASSERT_FALSE(a) << c.annotation;
    EXPECT_NE(a.error().message().find(c.error), std::string::npos) << c.annotation << ": " << a.error().message();
  }
  // Sizes and counts are whole numbers in 64 bits; the copy's time grows with the size.
  for (const std::string size : {"5368709120", "1000000000000", "9223372036854775807"}) {
    json m = json::parse(text);
    m["annotations"]["org.oakrune.cache.size"] = size;
    auto a = oci::artifactOfManifest(m.dump());
    ASSERT_TRUE(a) << size << ": " << a.error().message();
    // The last of the three sizes is the largest signed 64-bit number, so the limit itself is
    // still accepted.
    EXPECT_EQ(a->entry.size, std::stoll(size));
  }
  json big = json::parse(text);
  big["annotations"]["org.oakrune.cache.size"] = "5368709120";
  // The size goes from the annotation into the pull's time limit: 5368709120 bytes are 5 GiB, so
  // 1280 seconds plus 60. The limit is args[1], after "--command-timeout", because the program
  // name is kept apart from the arguments.
  EXPECT_EQ(pullCommand({.host = "h:1", .path = "p"}, artifact_.entry.key, "/l",
                        oci::artifactOfManifest(big.dump())->entry.size)
                .args[1],
            "1340s");
  const struct {
    const char* annotation;
    // The error may be the full text or a part of it, as it is searched for within the message.
    std::string value, error;
  } numbers[] = {
      {"org.oakrune.cache.size", "12abc", "annotation org.oakrune.cache.size is not a whole number: \"12abc\""},
      {"org.oakrune.cache.size", "", "annotation org.oakrune.cache.size is not a whole number: \"\""},
      {"org.oakrune.cache.size", " 12", "is not a whole number"},
      {"org.oakrune.cache.size", "+12", "is not a whole number"},
      {"org.oakrune.cache.size", "1e9", "is not a whole number"},
      {"org.oakrune.cache.size", "-5", "annotation org.oakrune.cache.size is negative: \"-5\""},
      {"org.oakrune.cache.size", "9223372036854775808", "annotation org.oakrune.cache.size is too large"},
      {"org.oakrune.cache.stage", "x", "annotation org.oakrune.cache.stage is not a whole number"},
      {"org.oakrune.cache.stages", "-1", "annotation org.oakrune.cache.stages is negative"},
  };
  for (const auto& c : numbers) {
    // Each case starts again from the good text, so changes do not add up. The whole value must be
    // digits: a leading space, a plus sign, an exponent or trailing letters are refused. A minus
    // sign gets its own message, and so does 9223372036854775808, one past the limit.
    json m = json::parse(text);
    m["annotations"][c.annotation] = c.value;
    auto a = oci::artifactOfManifest(m.dump());
    ASSERT_FALSE(a) << c.value;
    EXPECT_NE(a.error().message().find(c.error), std::string::npos) << c.value << ": " << a.error().message();
  }
  json other = json::parse(text);
  // With the config type of an ordinary container image the manifest is refused, even though its
  // annotations are all in order.
  other["config"]["mediaType"] = "application/vnd.oci.image.config.v1+json";
  EXPECT_FALSE(oci::artifactOfManifest(other.dump()));
  // Text that is not JSON comes back as an error result like the other refusals.
  EXPECT_FALSE(oci::artifactOfManifest("{not json"));
}

}  // namespace
}  // namespace oak::cache
