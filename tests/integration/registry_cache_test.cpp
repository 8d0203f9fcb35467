// The stage cache shared through a registry, through the real binary with a fake
// skopeo that keeps a registry in a directory: what is pushed (manifest, annotations,
// blobs) and with which vectors, a second runner restoring every stage from it, a
// damaged blob, a registry that cannot be reached, and that no credential reaches a log.
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/owners.h"
#include "cache/oci_layout.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::countOf;
using oak::testing::readText;
using oak::testing::RunResult;

namespace {

constexpr const char* kRef = "127.0.0.1:5010/team/oakcache";
constexpr const char* kStages =
    "  - type: org.millrace.debian.sources\n    options:\n      components: [main]\n"
    "  - type: org.millrace.debian.locale\n    options:\n      language: en_US.UTF-8\n"
    "  - type: org.millrace.debian.timezone\n    options:\n      timezone: Europe/Berlin\n";
constexpr const char* kRefused =
    "echo 'time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"pinging container registry 127.0.0.1:5010: Get "
    "\\\"https://127.0.0.1:5010/v2/\\\": dial tcp 127.0.0.1:5010: connect: connection refused\"' >&2; exit 1";

class RegistryCache : public oak::testing::ImageSandbox {
 protected:
  void SetUp() override {
    ImageSandbox::SetUp();
    if (IsSkipped()) return;
    host_.install({"curl", "skopeo"});
    host_.respond("curl", "exit 7");
    host_.respond("skopeo", ". \"$FAKE_HOST_DIR/fakes/skopeo_registry.sh\"");
    ASSERT_EQ(sh("cd " + img() +
                 " && mkdir -p etc/default tmp var/tmp usr/bin proc dev && echo s > usr/bin/su"
                 " && chmod 4755 usr/bin/su && echo d > usr/bin/data && chown 1234:5678 usr/bin/data"),
              0);
    host_.respond("podman", oak::testing::exportingRuntime(
                                R"([{"Os":"linux","Architecture":"amd64","Size":1,"Digest":"sha256:base-one"}])"));
    packImage();
    host_.writeFile("recipe.yml", std::string("name: shared\nbase-image: oak-test/base:1\nstages:\n") + kStages +
                                      std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n");
  }

  // A build on "runner" NAME: its own cache directory, a fresh work directory and call record.
  RunResult build(const std::string& runner, std::vector<std::string> extra,
                  std::map<std::string, std::string> env = {}) {
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    std::vector<std::string> args = {"build",         "--json",      "--work-dir",
                                     host_.workDir(), "--cache-dir", host_.path("cache-" + runner)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("recipe.yml");
    env.emplace("APT_CACHER_NG_URL", "http://127.0.0.1:3142");
    return host_.run(args, env);
  }

  // The fake registry's layout of one tag.
  std::string tagDir(const std::string& key) const {
    return host_.path("registry/127.0.0.1_5010_team_oakcache/" + key);
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host_.path("registry/127.0.0.1_5010_team_oakcache"), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  nlohmann::json manifest(const std::string& key) const {
    auto index = nlohmann::json::parse(readText(tagDir(key) + "/index.json"));
    return nlohmann::json::parse(readText(blob(key, index["manifests"][0]["digest"])));
  }
  std::string blob(const std::string& key, const std::string& digest) const {
    return tagDir(key) + "/blobs/sha256/" + digest.substr(7);
  }
  // The key of the entry that ends with stage N (1-based).
  std::string keyOfStage(size_t stage) const {
    for (const auto& t : tags())
      if (manifest(t)["annotations"]["org.oakrune.cache.stage"] == std::to_string(stage)) return t;
    return "";
  }
  std::string listing(const std::string& tree) const {
    std::string out = host_.path("listing.txt");
    sh("cd " + tree + " && find . -printf '%p %U %G %m %s %n %l\\n' | sort > " + out);
    return readText(out);
  }
  static nlohmann::json sources(const RunResult& r) {
    nlohmann::json out = nlohmann::json::array();
    const auto doc = nlohmann::json::parse(r.out);
    for (const auto& s : doc["stage_timings"]) out.push_back(s.value("cache_source", "-"));
    return out;
  }
  std::vector<oak::testing::Call> skopeoCalls() const { return host_.calls("skopeo"); }
};

TEST_F(RegistryCache, OneRunnerPushesAnotherRestoresEveryStage) {
  auto a = build("a", {"--cache-to", kRef});
  ASSERT_TRUE(has(a.err, std::string(oak::testing::kStopped))) << a.err;
  ASSERT_EQ(tags().size(), 3u) << a.err;
  const std::string tree = listing(rootfs());

  // What the registry client was asked: list the tags once, then one push per entry,
  // the layout tagged with the key, digests preserved, every call bounded.
  auto calls = skopeoCalls();
  ASSERT_EQ(calls.size(), 4u) << host_.callLog();
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--command-timeout", "5s", "list-tags", std::string("docker://") + kRef}));
  for (size_t i = 1; i < calls.size(); ++i) {
    const auto& args = calls[i].args;
    ASSERT_EQ(args.size(), 7u) << calls[i].line();
    EXPECT_EQ(args[0], "--command-timeout");
    EXPECT_TRUE(args[1].ends_with("s") && std::stoi(args[1]) >= 60) << args[1];
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 5),
              (std::vector<std::string>{"copy", "--quiet", "--preserve-digests"}));
    const std::string tag = args[6].substr(args[6].rfind(':') + 1);
    EXPECT_TRUE(args[5].starts_with("oci:") && args[5].ends_with(":" + tag)) << args[5];
    EXPECT_EQ(args[6], std::string("docker://") + kRef + ":" + tag);
  }

  // The manifest: the archive as the first layer, the snapshot as the second, the
  // record as config; annotations name key, id, parent, chain and tool version.
  const std::string k1 = keyOfStage(1), k2 = keyOfStage(2), k3 = keyOfStage(3);
  ASSERT_FALSE(k1.empty() || k2.empty() || k3.empty());
  const auto m1 = manifest(k1), m3 = manifest(k3);
  EXPECT_EQ(m3["mediaType"], "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(m3["config"]["mediaType"], "application/vnd.oakrune.stage-cache.config.v1+json");
  EXPECT_EQ(m3["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar");
  EXPECT_EQ(m3["layers"][1]["mediaType"], "application/vnd.oakrune.stage-cache.snapshot.v1");
  const auto& an = m3["annotations"];
  EXPECT_EQ(an["org.oakrune.cache.key"], k3);
  EXPECT_EQ(an["org.oakrune.cache.parent"], k2);
  EXPECT_EQ(an["org.oakrune.cache.parent-id"], manifest(k2)["annotations"]["org.oakrune.cache.id"]);
  EXPECT_EQ(an["org.oakrune.cache.chain"].get<std::string>(),
            k1 + ":" + m1["annotations"]["org.oakrune.cache.id"].get<std::string>() + " " + k2 + ":" +
                an["org.oakrune.cache.parent-id"].get<std::string>());
  EXPECT_EQ(m1["annotations"]["org.oakrune.cache.parent"], "");
  EXPECT_FALSE(an["org.oakrune.tool.version"].get<std::string>().empty());
  EXPECT_EQ(an["org.oakrune.cache.recipe"], "shared");
  EXPECT_EQ(an["org.oakrune.cache.stage-type"], "org.millrace.debian.timezone");
  // The archive blob is the local entry's archive, byte for byte.
  const std::string entry = host_.path("cache-a/v3/" + k3);
  EXPECT_EQ(readText(blob(k3, m3["layers"][0]["digest"])), readText(entry + "/tree.tar"));
  EXPECT_TRUE(has(readText(entry + "/entry.json"), an["org.oakrune.cache.xxh128"].get<std::string>()));

  // Runner B: an empty cache of its own: every stage comes from the registry, the
  // base image is not unpacked, and the tree is the same.
  auto b = build("b", {"--cache-from", kRef});
  EXPECT_EQ(countOf(b.err, "restored from cache"), 3u) << b.err;
  EXPECT_FALSE(has(host_.callLog(), "podman export")) << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "locale-gen")) << "no stage may run:\n" << host_.callLog();
  EXPECT_EQ(listing(rootfs()), tree);
  EXPECT_EQ(sources(b), (nlohmann::json{"registry", "registry", "registry", "-"})) << b.out;
  for (const auto& c : skopeoCalls()) {
    if (c.args[2] == "copy") {
      EXPECT_EQ(c.args[5].substr(0, 9), "docker://") << c.line();
    }
  }

  // Again on B: now its own cache has them, and the registry is not asked.
  b = build("b", {"--cache-from", kRef});
  EXPECT_EQ(sources(b), (nlohmann::json{"local", "local", "local", "-"})) << b.out;
  EXPECT_TRUE(skopeoCalls().empty()) << host_.callLog();
}

TEST_F(RegistryCache, PullsOnlyWhatTheLocalCacheLacksAndNeverMixesChains) {
  ASSERT_EQ(build("a", {"--cache-to", kRef}).exitCode, 1);
  const std::string k1 = keyOfStage(1), k2 = keyOfStage(2), k3 = keyOfStage(3);
  ASSERT_EQ(countOf(build("b", {"--cache-from", kRef}).err, "restored from cache"), 3u);

  // B keeps the first entry: only the two after it are pulled, on top of it.
  sh("rm -rf " + host_.path("cache-b/v3/" + k2) + " " + host_.path("cache-b/v3/" + k3));
  auto b = build("b", {"--cache-from", kRef});
  EXPECT_EQ(countOf(b.err, "restored from cache"), 3u) << b.err;
  EXPECT_EQ(sources(b), (nlohmann::json{"local", "registry", "registry", "-"})) << b.out;
  size_t copies = 0;
  for (const auto& c : skopeoCalls()) copies += c.args[2] == "copy";
  EXPECT_EQ(copies, 2u) << host_.callLog();

  // C built stage 1 itself: the registry's later entries were stored on another
  // tree, so C keeps its own and runs the rest.
  ASSERT_EQ(build("c", {}).exitCode, 1);
  sh("rm -rf " + host_.path("cache-c/v3/" + k2) + " " + host_.path("cache-c/v3/" + k3));
  auto c = build("c", {"--cache-from", kRef});
  EXPECT_TRUE(has(c.err, "holds its own entry " + k1 + ", unlike the local one")) << c.err;
  EXPECT_EQ(countOf(c.err, "restored from cache"), 1u) << c.err;
  EXPECT_EQ(sources(c), (nlohmann::json{"local", "-", "-", "-"})) << c.out;
  EXPECT_EQ(countOf(c.err, "warning"), 0u) << c.err;
}

// A pull is bounded by the size the registry names: a minute plus the size at 4 MiB/s,
// also past what 32 bits hold.
TEST_F(RegistryCache, APullsTimeGrowsWithTheSizeTheRegistryNames) {
  ASSERT_EQ(build("a", {"--cache-to", kRef}).exitCode, 1);
  const std::string k3 = keyOfStage(3);
  nlohmann::json m = manifest(k3);
  m["annotations"]["org.oakrune.cache.size"] = "5368709120";
  const std::string text = m.dump();
  const std::string digest = oak::cache::oci::digestOfText(text);
  {
    std::ofstream(blob(k3, digest), std::ios::binary) << text;
  }
  auto index = nlohmann::json::parse(readText(tagDir(k3) + "/index.json"));
  index["manifests"][0]["digest"] = digest;
  index["manifests"][0]["size"] = text.size();
  {
    std::ofstream(tagDir(k3) + "/index.json", std::ios::binary) << index.dump();
  }

  auto b = build("b", {"--cache-from", kRef});
  EXPECT_EQ(countOf(b.err, "restored from cache"), 3u) << b.err;
  std::map<std::string, std::string> timeouts;  // tag -> --command-timeout of its copy
  for (const auto& c : skopeoCalls())
    if (c.args.size() == 7 && c.args[2] == "copy") timeouts[c.args[5].substr(c.args[5].rfind(':') + 1)] = c.args[1];
  EXPECT_EQ(timeouts[k3], "1340s") << host_.callLog();
  EXPECT_EQ(timeouts[keyOfStage(1)], "60s") << host_.callLog();
}

TEST_F(RegistryCache, EnvironmentNamesTheRepositoriesAndACacheListShowsThem) {
  auto a = build("a", {}, {{"OAKRUNE_CACHE_TO", std::string(kRef) + ", 127.0.0.1:5010/other"}});
  ASSERT_EQ(tags().size(), 3u) << a.err;
  EXPECT_TRUE(fs::is_directory(host_.path("registry/127.0.0.1_5010_other")));
  auto b = build("b", {}, {{"OAKRUNE_CACHE_FROM", kRef}});
  EXPECT_EQ(countOf(b.err, "restored from cache"), 3u) << b.err;

  auto list = host_.run({"cache", "list", "--from", kRef});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(has(list.out, keyOfStage(2).substr(0, 12) + "  shared")) << list.out;
  EXPECT_TRUE(has(list.out, "2/4 org.millrace.debian.locale")) << list.out;
  EXPECT_TRUE(has(list.out, std::string("3 entries, ")) && has(list.out, kRef)) << list.out;
  list = host_.run({"cache", "list", "--from", "127.0.0.1:5010/nobody"});
  EXPECT_EQ(list.out, "No cache entries in 127.0.0.1:5010/nobody\n") << list.err;
}

// An interrupt while the chain's entries are pulled side by side stops every pull,
// not one of them: each is gone by the time the build has returned, and so are their
// layout directories.
TEST_F(RegistryCache, InterruptStopsEveryPullUnderWay) {
  ASSERT_EQ(build("a", {"--cache-to", kRef}).exitCode, 1);
  ASSERT_EQ(tags().size(), 3u);
  for (const char* sig : {"INT", "TERM"}) {
    SCOPED_TRACE(sig);
    sh("rm -rf " + host_.path("cache-b") + " " + host_.path("pulls") + " " + host_.path("signalled") +
       " && mkdir -m 777 " + host_.path("pulls"));
    // Each pull says its pid and waits for the others; the first to see all three sends
    // the signal, and none of them ends on its own.
    host_.respond("skopeo", std::string("if [ \"$3\" = copy ] && [ \"${6#docker://}\" != \"$6\" ]; then\n"
                                        "  echo $$ > \"$FAKE_HOST_DIR/pulls/$$\"\n"
                                        "  for i in $(seq 600); do [ $(ls \"$FAKE_HOST_DIR/pulls\" | wc -l) -ge 3 ] "
                                        "&& break; sleep 0.05; done\n"
                                        "  mkdir \"$FAKE_HOST_DIR/signalled\" 2>/dev/null && kill -") +
                                sig +
                                " $PPID\n"
                                "  exec sleep 600\n"
                                "fi\n"
                                ". \"$FAKE_HOST_DIR/fakes/skopeo_registry.sh\"");
    auto r = build("b", {"--cache-from", kRef});
    std::vector<std::string> pids;
    for (const auto& e : fs::directory_iterator(host_.path("pulls"))) pids.push_back(e.path().string());
    EXPECT_EQ(pids.size(), 3u) << "the three pulls ran at once:\n" << host_.callLog();
    for (const auto& pid : pids) EXPECT_TRUE(oak::testing::processGone(pid)) << readText(pid);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(has(r.out, std::string("build interrupted by SIG") + sig)) << r.out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(host_.path("cache-b")))
      if (e.path().filename().string().starts_with(".remote-")) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// Layout directories a killed build left go with the next prune or the next build
// that copies from a registry; one a live build holds stays, even while it is pulled into.
TEST_F(RegistryCache, LayoutsLeftByKilledBuildsGoThoseInUseStay) {
  ASSERT_EQ(build("a", {"--cache-to", kRef}).exitCode, 1);
  ASSERT_EQ(tags().size(), 3u);
  const std::string left = host_.path("cache-a/.remote-0123456789abcdef-Xy12Zq");
  ASSERT_EQ(sh("mkdir -p " + left + "/layout/blobs && echo x > " + left + "/layout/index.json"), 0);
  {
    // This test stands in for a build that holds the layouts.
    oak::base::Fd held(::open(host_.path("cache-a/.remote.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
    auto r = host_.run({"cache", "prune", "--cache-dir", host_.path("cache-a")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(left + "/layout/index.json")) << "a build may be using it";
  }
  auto r = host_.run({"cache", "prune", "--cache-dir", host_.path("cache-a")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(host_.path("cache-a/.remote.lock"))) << "a pruned cache keeps no lock file";
  EXPECT_TRUE(has(r.out, "Removed 0 entries")) << r.out;

  // Each pull runs a prune of the cache it is pulled into before it copies: the
  // layouts in use stay. A leftover from before the build is removed by it.
  const std::string before = host_.path("cache-b/.remote-feedfacefeedface-Ab34Cd");
  ASSERT_EQ(sh("mkdir -p " + before + "/layout"), 0);
  host_.respond("skopeo", std::string("if [ \"$3\" = copy ] && [ \"${6#docker://}\" != \"$6\" ]; then\n  ") +
                              OAKRUNE_BINARY + " cache prune --cache-dir \"$FAKE_HOST_DIR/cache-b\" >/dev/null || exit 9\n"
                              "fi\n"
                              ". \"$FAKE_HOST_DIR/fakes/skopeo_registry.sh\"");
  auto b = build("b", {"--cache-from", kRef});
  EXPECT_EQ(countOf(b.err, "restored from cache"), 3u) << b.err;
  EXPECT_EQ(countOf(b.err, "damaged"), 0u) << b.err;
  EXPECT_TRUE(has(b.err, "Stage cache: removed 1 registry copies left by killed builds")) << b.err;
  EXPECT_FALSE(fs::exists(before));
  for (const auto& e : fs::directory_iterator(host_.path("cache-b")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".remote-")) << e.path();
}

TEST_F(RegistryCache, DamagedBlobWarnsOnceRebuildsAndPushesASoundEntry) {
  ASSERT_EQ(build("a", {"--cache-to", kRef}).exitCode != 0, true);
  const std::string k2 = keyOfStage(2);
  const std::string oldId = manifest(k2)["annotations"]["org.oakrune.cache.id"];
  // One byte of stage 2's archive changed, the size kept.
  const std::string archive = blob(k2, manifest(k2)["layers"][0]["digest"]);
  ASSERT_EQ(sh("printf X | dd of=" + archive + " bs=1 seek=700 conv=notrunc status=none"), 0);

  auto b = build("b", {"--cache-from", kRef, "--cache-to", kRef});
  const std::string warning = "stage cache: entry " + k2 + " from " + kRef + " is damaged, building the stage";
  EXPECT_EQ(countOf(b.err, warning), 1u) << b.err;
  EXPECT_EQ(countOf(b.err, "is damaged"), 1u) << b.err;
  EXPECT_EQ(countOf(b.err, "restored from cache"), 1u) << b.err;
  EXPECT_TRUE(has(b.err, "Executing stage 2/4: org.millrace.debian.locale")) << b.err;
  EXPECT_EQ(sources(b), (nlohmann::json{"registry", "-", "-", "-"})) << b.out;
  EXPECT_TRUE(has(readText(rootfs() + "/etc/default/locale"), "en_US.UTF-8"));

  // The rebuilt entry replaced the damaged one, and the one after it was stored on it.
  EXPECT_NE(manifest(k2)["annotations"]["org.oakrune.cache.id"], oldId);
  const std::string k3 = keyOfStage(3);
  EXPECT_EQ(manifest(k3)["annotations"]["org.oakrune.cache.parent-id"],
            manifest(k2)["annotations"]["org.oakrune.cache.id"]);
  auto c = build("c", {"--cache-from", kRef});
  EXPECT_EQ(countOf(c.err, "restored from cache"), 3u) << c.err;
  EXPECT_EQ(countOf(c.err, "damaged"), 0u) << c.err;
}

TEST_F(RegistryCache, RefreshedStagesReplaceTheirRegistryEntries) {
  auto a = build("a", {"--cache-to", kRef});
  ASSERT_EQ(tags().size(), 3u) << a.err;
  const std::string k1 = keyOfStage(1), k2 = keyOfStage(2), k3 = keyOfStage(3);
  auto id = [&](const std::string& k) { return manifest(k)["annotations"]["org.oakrune.cache.id"].get<std::string>(); };
  const std::string id1 = id(k1), id2 = id(k2), id3 = id(k3);

  // Stages 2 and 3 run again and replace their entries, locally and in the registry.
  auto r = build("a", {"--cache-to", kRef, "--refresh-from", "2"});
  EXPECT_EQ(countOf(r.err, "restored from cache"), 1u) << r.err;
  EXPECT_FALSE(has(r.err, "holds another build's entry")) << r.err;
  EXPECT_EQ(id(k1), id1);
  EXPECT_NE(id(k2), id2);
  EXPECT_NE(id(k3), id3);
  const auto local = nlohmann::json::parse(readText(host_.path("cache-a/v3/" + k3 + "/entry.json")));
  EXPECT_EQ(id(k3), local["id"]);

  // Another runner gets the refreshed chain whole.
  auto b = build("b", {"--cache-from", kRef});
  EXPECT_EQ(countOf(b.err, "restored from cache"), 3u) << b.err;
  EXPECT_EQ(countOf(b.err, "damaged"), 0u) << b.err;
}

TEST_F(RegistryCache, UnreachableRegistryIsOneWarningAndTheBuildGoesOn) {
  host_.respond("skopeo", kRefused);
  auto r = build("a", {"--cache-from", kRef, "--cache-to", kRef});
  EXPECT_EQ(countOf(r.err,
                    "stage cache: registry 127.0.0.1:5010/team/oakcache cannot be reached, going on without "
                    "it: pinging container registry 127.0.0.1:5010"),
            1u)
      << r.err;
  EXPECT_EQ(countOf(r.err, "cannot be reached"), 1u) << r.err;
  // The build went on to the stop stage, with every entry kept locally.
  EXPECT_TRUE(has(r.err, std::string(oak::testing::kStopped))) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["failed_step"], "stage 4 (org.millrace.test.stop)");
  EXPECT_TRUE(fs::is_directory(host_.path("cache-a/v3")));
  EXPECT_EQ(skopeoCalls().size(), 1u) << "a registry found down is not asked again:\n" << host_.callLog();

  // Without skopeo at all: the same one warning.
  fs::remove(host_.path("bin/skopeo"));
  r = build("b", {"--cache-from", kRef});
  EXPECT_EQ(countOf(r.err, "cannot be reached, going on without it: exec: \\\"skopeo\\\": executable file not found"),
            1u)
      << r.err;
  EXPECT_TRUE(has(r.err, std::string(oak::testing::kStopped))) << r.err;
}

TEST_F(RegistryCache, NoCredentialReachesALog) {
  // A reference with credentials is refused without repeating them.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--cache-from", "ci:hunter2@127.0.0.1:5010/team/oakcache"},
        std::vector<std::string>{"--cache-to", "docker://ci:hunter2@127.0.0.1:5010/x"}}) {
    auto r = build("a", extra);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.out + r.err, "invalid cache reference: it holds an \"@\"")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "hunter2")) << r.out << r.err;
  }
  auto r = build("a", {}, {{"OAKRUNE_CACHE_TO", "ci:hunter2@127.0.0.1:5010/x"}});
  EXPECT_FALSE(has(r.out + r.err, "hunter2")) << r.out << r.err;
  EXPECT_TRUE(skopeoCalls().empty());

  // The client reads its own auth file: nothing of it is handed over, and a URL with
  // credentials in the client's answer is blanked.
  host_.writeFile("auth.json", R"({"auths":{"127.0.0.1:5010":{"auth":"Y2k6aHVudGVyMg=="}}})");
  host_.respond("skopeo",
                "echo 'time=\"x\" level=fatal msg=\"Get https://ci:hunter2@127.0.0.1:5010/v2/: "
                "dial tcp: connect: connection refused\"' >&2; exit 1");
  r = build("a", {"--cache-from", kRef}, {{"REGISTRY_AUTH_FILE", host_.path("auth.json")}});
  EXPECT_TRUE(has(r.err, "Get https://***@127.0.0.1:5010/v2/")) << r.err;
  EXPECT_FALSE(has(r.out + r.err, "hunter2")) << r.err;
  EXPECT_FALSE(has(host_.callLog(), "Y2k6aHVudGVyMg")) << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "auth.json")) << host_.callLog();
}

// What a registry's annotations say reaches the listing as sizes in 64 bits and as
// text a terminal cannot act on; a size that is no whole number marks its entry damaged.
TEST(RegistryCacheList, SizesAreSixtyFourBitAndTextsReachNoTerminalAsControls) {
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  oak::testing::FakeHost host;
  host.install({"skopeo"});
  host.respond("skopeo",
               "case $3 in\n"
               "  list-tags) cat \"$FAKE_HOST_DIR/tags.json\" ;;\n"
               "  inspect) cat \"$FAKE_HOST_DIR/m/${5##*:}.json\" ;;\n"
               "  *) exit 1 ;;\n"
               "esac");
  struct Entry {
    std::string key, size, recipe, stageType;
  };
  const std::string esc = "\x1b";
  const Entry entries[] = {
      {std::string(64, 'a'), "5368709120", esc + "]0;owned" + "\x07" + "evil" + esc + "[31m", "apt\xe2\x80\xae" "txt"},
      {std::string(64, 'b'), "1000000000000", "big", "\xc2\x9b" "2Jtype"},
      {std::string(64, 'c'), "12abc", "garbage", "x"},
      {std::string(64, 'd'), "-5", "negative", "x"},
  };
  nlohmann::json tags = {{"Repository", "127.0.0.1:5010/team/x"}, {"Tags", nlohmann::json::array()}};
  for (const auto& e : entries) {
    tags["Tags"].push_back(e.key);
    const nlohmann::json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config", {{"mediaType", "application/vnd.oakrune.stage-cache.config.v1+json"}}},
        {"annotations",
         {{"org.oakrune.cache.key", e.key},
          {"org.oakrune.cache.id", "1111"},
          {"org.oakrune.cache.xxh128", std::string(32, '2')},
          {"org.oakrune.cache.recipe", e.recipe},
          {"org.oakrune.cache.stage", "1"},
          {"org.oakrune.cache.stages", "3"},
          {"org.oakrune.cache.stage-type", e.stageType},
          {"org.oakrune.cache.size", e.size}}}};
    host.writeFile("m/" + e.key + ".json", manifest.dump());
  }
  host.writeFile("tags.json", tags.dump());

  auto r = host.run({"cache", "list", "--from", "127.0.0.1:5010/team/x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
    EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
  EXPECT_TRUE(has(r.out, "\xEF\xBF\xBD]0;owned\xEF\xBF\xBD" "evil\xEF\xBF\xBD[31m")) << r.out;
  EXPECT_TRUE(has(r.out, "  5120.0 MiB")) << r.out;
  EXPECT_TRUE(has(r.out, "953674.3 MiB")) << r.out;
  EXPECT_TRUE(has(r.out, "1/3 apt\xEF\xBF\xBDtxt")) << r.out;
  EXPECT_TRUE(has(r.out, std::string(12, 'c') +
                             "  damaged: annotation org.oakrune.cache.size is not a whole number: \"12abc\"\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, std::string(12, 'd') + "  damaged: annotation org.oakrune.cache.size is negative: \"-5\"\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "4 entries, 958794.3 MiB in 127.0.0.1:5010/team/x\n")) << r.out;
}

// Once root has used podman, /run/containers is 0700 and the client fails on its
// default auth file there: the user's own is named instead, unless the user chose
// one; with no usable one the error names the cause and the fix.
TEST(RegistryAuthFile, AnUnreadableDefaultGivesWayToTheUsersOwn) {
  oak::testing::FakeHost host;
  auto sh = [](const std::string& script) { return std::system(("set -e; " + script).c_str()); };
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  host.install({"skopeo"});
  // As the real client: a default it cannot read fails every call.
  host.respond("skopeo", R"(d=$XDG_RUNTIME_DIR/containers
case " $* " in
  *" --authfile="*) ;;
  *) if [ -z "${REGISTRY_AUTH_FILE:-}" ] && [ -e "$d" ] && { [ ! -d "$d" ] || [ ! -x "$d" ]; }; then
       echo "time=\"x\" level=fatal msg=\"Error listing repository tags: open $d/auth.json: permission denied\"" >&2
       exit 1
     fi ;;
esac
echo '{"Repository":"r","Tags":[]}')");
  const std::string ref = "127.0.0.1:5010/team/oakcache";
  const std::string home = host.path("home");
  auto list = [&](const std::string& runtimeDir, std::map<std::string, std::string> env = {},
                  oak::testing::RunAs as = oak::testing::RunAs::Self) {
    sh("rm -rf " + host.path("calls") + " && mkdir -m 777 " + host.path("calls"));
    env.emplace("XDG_RUNTIME_DIR", runtimeDir);
    env.emplace("HOME", home);
    return host.run({"cache", "list", "--from", ref}, env, as);
  };
  auto authArgs = [&] {
    std::vector<std::string> out;
    for (const auto& c : host.calls("skopeo"))
      for (const auto& a : c.args)
        if (a.starts_with("--authfile")) out.push_back(a);
    return out;
  };
  const std::string own = "--authfile=" + home + "/.config/containers/auth.json";

  // A default that can be read, or is absent, stays the client's own affair.
  ASSERT_EQ(sh("mkdir -p " + host.path("run/containers") + " " + host.path("blocked") + " && touch " +
               host.path("blocked/containers")),
            0);
  auto r = list(host.path("run"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No cache entries in " + ref + "\n");
  EXPECT_TRUE(authArgs().empty()) << host.callLog();

  // A default below something that is no directory cannot be read, root or not.
  r = list(host.path("blocked"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(authArgs(), std::vector<std::string>{own}) << host.callLog();
  // The user's choice is kept.
  r = list(host.path("blocked"), {{"REGISTRY_AUTH_FILE", host.path("mine.json")}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(authArgs().empty()) << host.callLog();
  // With no usable file of the user's either, the failure says why and what to do.
  ASSERT_EQ(sh("mkdir -p " + home + " && touch " + home + "/.config"), 0);
  r = list(host.path("blocked"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "permission denied (the registry client cannot read its auth file: once root has used "
                         "podman, /run/containers is private; set REGISTRY_AUTH_FILE to a file of your own"))
      << r.err;
  EXPECT_TRUE(authArgs().empty()) << host.callLog();
  ASSERT_EQ(sh("rm -f " + home + "/.config && chmod 777 " + home), 0);

  // The case as it happens: a private directory of root's where the default lies.
  if (!oak::testing::FakeHost::canRunAsOrdinaryUser()) GTEST_SKIP() << "needs root and the ordinary test user";
  ASSERT_EQ(sh("mkdir -p " + host.path("user-run/containers") + " && chmod 755 " + host.path("user-run") +
               " && chmod 700 " + host.path("user-run/containers")),
            0);
  r = list(host.path("user-run"), {}, oak::testing::RunAs::OrdinaryUser);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(authArgs(), std::vector<std::string>{own}) << host.callLog();
}

}  // namespace
