// The stage cache through the real binary: what enters the key, the longest cached
// prefix restored in place of the base image and the stages before it, the build
// options that bypass it, damaged entries, and `cache list` / `cache prune`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "sbom/image_sbom.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::countOf;
using oak::testing::readText;
using oak::testing::RunResult;

namespace {

constexpr const char* kSources = "  - type: org.millrace.debian.sources\n    options:\n      components: [main]\n";
constexpr const char* kLocale = "  - type: org.millrace.debian.locale\n    options:\n      language: en_US.UTF-8\n";
std::string timezone(const std::string& zone) {
  return "  - type: org.millrace.debian.timezone\n    options:\n      timezone: " + zone + "\n";
}

class StageCache : public oak::testing::ImageSandbox {
 protected:
  void SetUp() override {
    ImageSandbox::SetUp();
    if (IsSkipped()) return;
    failingCurl();
    // Owners, setuid bits, hard links, a FIFO and an xattr that a restore must keep.
    ASSERT_EQ(sh("cd " + img() + " && mkdir -p etc/default tmp var/tmp usr/bin dev proc && echo s > usr/bin/su"
                 " && chown 0:0 usr/bin/su && chmod 4755 usr/bin/su && echo d > usr/bin/data"
                 " && chown 1234:5678 usr/bin/data && ln usr/bin/data usr/bin/data-link"
                 " && mkfifo usr/bin/fifo && setfattr -n user.oak -v kept usr/bin/data"),
              0);
    setDigest("sha256:base-one");
  }

  void setDigest(const std::string& digest) {
    host_.respond("podman", oak::testing::exportingRuntime(
                                R"([{"Os":"linux","Architecture":"amd64","Size":1,"Digest":")" + digest + R"("}])"));
  }

  std::string cacheDir() const { return host_.path("cache"); }
  std::string entriesDir() const { return cacheDir() + "/v3"; }

  // Builds the stages plus the stop stage from a fresh work directory and call record.
  // The image with its xattrs, as a registry's layers carry them.
  void packWithXattrs() const {
    ASSERT_EQ(sh("tar --numeric-owner --xattrs --xattrs-include='*' -cf " + host_.path("image.tar") + " -C " + img() +
                 " ."),
              0);
  }

  RunResult build(const std::string& stages, std::vector<std::string> extra = {},
                  const std::map<std::string, std::string>& env = {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}) {
    packWithXattrs();
    host_.writeFile("recipe.yml", "name: cache-test\nbase-image: oak-test/base:1\nstages:\n" + stages +
                                      std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n");
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    std::vector<std::string> args = {"build", "--work-dir", host_.workDir(), "--cache-dir", cacheDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("recipe.yml");
    return host_.run(args, env);
  }

  // The disk image step's programs, answering as the real ones do, and a /boot in
  // the image. No qemu-img: the raw file is made sparse, for the loop-less path too.
  void fakeDiskTools() {
    host_.install({"losetup", "parted", "mkfs.ext4", "mount", "umount", "partx", "grub-install", "grub-mkimage",
                   "mkfs.vfat", "mmd", "mcopy"});
    host_.respond("losetup", "[ \"$1\" = --find ] && echo /dev/loop7; exit 0");
    // No overlay of the tree: the builds with privilege go through the loop device.
    host_.respond("mount", "[ \"$2\" = overlay ] && exit 32; exit 0");
    host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
    host_.respond("grub-mkimage", "[ \"$2\" = i386-pc ] && printf '%2048s' '' > \"$4\"; exit 0");
    host_.installReal("grub-editenv");  // the loop-less path's grubenv
    ASSERT_EQ(sh("mkdir -p " + img() + "/boot"), 0);
  }

  // Builds `stages` (no stop stage: the image is made) in the work directory as the
  // last build left it, with a fresh call record.
  RunResult rebuild(const std::string& stages, const std::string& output = "  formats: [raw]\n",
                    std::vector<std::string> extra = {}, const std::string& proxy = "http://127.0.0.1:3142") {
    packWithXattrs();
    host_.writeFile("recipe.yml", "name: cache-test\nbase-image: oak-test/base:1\nstages:\n" + stages + "output:\n" +
                                      output);
    sh("rm -rf " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    std::vector<std::string> args{"build", "--work-dir", host_.workDir(), "--cache-dir", cacheDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("recipe.yml");
    return host_.run(args, {{"APT_CACHER_NG_URL", proxy}});
  }

  size_t restored(const RunResult& r) const { return countOf(r.err, "restored from cache"); }
  bool extracted() const { return !host_.calls("podman").empty() && has(host_.callLog(), "podman export"); }
  size_t entryCount() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(entriesDir()))
      if (!e.path().filename().string().starts_with(".")) ++n;
    return n;
  }
  // Entry directories by the stage they end with.
  std::map<size_t, std::string> entriesByStage() const {
    std::map<size_t, std::string> out;
    for (const auto& e : fs::directory_iterator(entriesDir())) {
      std::string record = readText(e.path().string() + "/entry.json");
      auto at = record.find("\"stage\": ");
      if (at != std::string::npos) out[std::stoul(record.substr(at + 9))] = e.path().string();
    }
    return out;
  }
  std::string listing(const std::string& tree) const {
    std::string out = host_.path("listing.txt");
    sh("cd " + tree + " && find . -printf '%p %U %G %m %s %n %l\\n' | sort > " + out +
       " && getfattr -R -d -m - --absolute-names . 2>/dev/null | grep -v '^# file' | sort >> " + out);
    return readText(out);
  }
};

TEST_F(StageCache, SecondBuildRestoresEveryStageWithOwnersModesLinksAndXattrs) {
  const std::string stages = std::string(kSources) + kLocale + timezone("Europe/Berlin");
  auto first = build(stages);
  ASSERT_EQ(restored(first), 0u) << first.err;
  ASSERT_TRUE(has(first.err, std::string(oak::testing::kStopped))) << first.err;
  EXPECT_EQ(entryCount(), 3u) << "one entry per cacheable stage, none for the stop stage";
  const std::string before = listing(rootfs());
  EXPECT_TRUE(has(before, "./usr/bin/su 0 0 4755")) << before;
  EXPECT_TRUE(has(before, "./usr/bin/data 1234 5678 644 2 2")) << before;
  EXPECT_TRUE(has(before, "user.oak=\"kept\"")) << before;
  EXPECT_TRUE(fs::is_fifo(rootfs() + "/usr/bin/fifo"));

  // A change to the image under the same digest would show if it were unpacked again.
  ASSERT_EQ(sh("echo new > " + img() + "/etc/unpacked-again"), 0);
  auto second = build(stages);
  EXPECT_EQ(restored(second), 3u) << second.err;
  EXPECT_TRUE(has(second.err, "Stage 3/4 (org.millrace.debian.timezone) restored from cache")) << second.err;
  EXPECT_FALSE(extracted()) << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "locale-gen")) << "locale-gen must not run again:\n" << host_.callLog();
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/unpacked-again"));
  EXPECT_EQ(listing(rootfs()), before);
  EXPECT_EQ(entryCount(), 3u);
}

// The network stage's whole result is the tree: it stays in the cached prefix, and
// the stages after it are restored too.
TEST_F(StageCache, NetworkStageStaysInTheCachedPrefix) {
  const std::string stages =
      "  - type: org.millrace.debian.network\n    options:\n      hostname: oak\n      dhcp: false\n" + timezone("UTC");
  auto first = build(stages);
  ASSERT_TRUE(has(first.err, std::string(oak::testing::kStopped))) << first.err;
  EXPECT_EQ(entryCount(), 2u);
  auto second = build(stages);
  EXPECT_EQ(restored(second), 2u) << second.err;
  EXPECT_TRUE(has(second.err, "Stage 1/3 (org.millrace.debian.network) restored from cache")) << second.err;
  EXPECT_FALSE(extracted()) << host_.callLog();
  EXPECT_FALSE(has(second.err, "Setting host name")) << second.err;
  EXPECT_EQ(readText(rootfs() + "/etc/hostname"), "oak\n");
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
}

TEST_F(StageCache, LongestCachedPrefixIsRestoredAndTheRestRuns) {
  auto r = build(std::string(kSources) + kLocale + timezone("Europe/Berlin"));
  ASSERT_EQ(restored(r), 0u) << r.err;

  // Only the last stage differs: the first two come from the cache.
  r = build(std::string(kSources) + kLocale + timezone("UTC"));
  EXPECT_EQ(restored(r), 2u) << r.err;
  EXPECT_FALSE(extracted());
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
  EXPECT_EQ(entryCount(), 4u);
  // Stored after a restore, the new entry still holds only what its stage changed,
  // and unpacks on top of its parent to the very same tree.
  size_t whole = 0;
  for (const auto& e : fs::directory_iterator(entriesDir()))
    whole += has(readText(e.path().string() + "/entry.json"), "\"parent\": \"\"");
  EXPECT_EQ(whole, 1u) << "only the first stage's entry is the whole tree";
  const std::string utc = listing(rootfs());
  r = build(std::string(kSources) + kLocale + timezone("UTC"));
  EXPECT_EQ(restored(r), 3u) << r.err;
  EXPECT_EQ(listing(rootfs()), utc);

  // The middle stage differs: only the first one matches, and the old last stage is not reused.
  r = build(std::string(kSources) + "  - type: org.millrace.debian.locale\n    options:\n      language: de_DE.UTF-8\n" +
            timezone("UTC"));
  EXPECT_EQ(restored(r), 1u) << r.err;
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
  EXPECT_TRUE(has(readText(rootfs() + "/etc/default/locale"), "de_DE.UTF-8"));

  // A stage that writes outside the tree ends the cacheable prefix: nothing after it is stored.
  size_t entries = entryCount();
  r = build(std::string(kSources) + "  - type: org.millrace.debian.ostree\n" + timezone("UTC"));
  EXPECT_EQ(restored(r), 1u) << r.err;
  EXPECT_EQ(entryCount(), entries);
}

// Variants built side by side share their first stages: one build runs each, the
// others wait for its entry and restore it; a variant that fails is reported and the
// others still build; `plan` names the keys the builds then use.
TEST_F(StageCache, VariantsSideBySideRunSharedStagesOnceAndReportEachOutcome) {
  fakeDiskTools();
  packWithXattrs();
  host_.writeFile("fleet.yml", "name: fleet\nbase-image: oak-test/base:1\nstages:\n" + std::string(kSources) + kLocale +
                                   R"(output:
  formats: [raw]
variants:
  berlin:
    stages:
      - type: org.millrace.debian.timezone
        options: {timezone: Europe/Berlin}
  utc:
    stages:
      - type: org.millrace.debian.timezone
        options: {timezone: UTC}
  broken:
    stages:
      - type: org.millrace.debian.ostree
        options: {ostree_repo: ../stop}
)");
  const std::map<std::string, std::string> env = {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}};
  auto r = host_.run({"build", "--work-dir", host_.workDir(), "--cache-dir", cacheDir(), "--all-variants", "--jobs", "3",
                      "--json", "fleet.yml"},
                     env);
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(has(r.err, "1 of 3 variants failed: broken")) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("success"), false);
  EXPECT_EQ(doc.at("failed_variants"), nlohmann::json::array({"broken"}));
  const auto& variants = doc.at("variants");
  for (const std::string name : {"berlin", "utc"}) {
    const auto& entry = variants.at(name);
    ASSERT_EQ(entry.at("success"), true) << name << ": " << entry.dump();
    EXPECT_EQ(entry.at("variant"), name);
    EXPECT_EQ(entry.at("recipe"), "fleet-" + name);
    const std::string image = host_.workDir() + "/variants/" + name + "/output/fleet-" + name + ".img";
    EXPECT_EQ(entry.at("image_path"), image);
    EXPECT_TRUE(fs::exists(image)) << image;
  }
  EXPECT_EQ(variants.at("broken").at("success"), false);
  EXPECT_TRUE(variants.at("broken").at("failed_step").get<std::string>().starts_with("stage 3")) << variants.dump();
  // Each shared stage ran in one variant and came from the cache in the two others.
  for (size_t stage = 0; stage < 2; ++stage) {
    std::map<std::string, int> outcomes;
    std::set<std::string> keys;
    for (const auto& [name, entry] : variants.items()) {
      outcomes[entry.at("stage_timings").at(stage).at("outcome").get<std::string>()]++;
      keys.insert(entry.at("stage_timings").at(stage).at("cache_key").get<std::string>());
    }
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"ran", 1}, {"restored", 2}})) << "stage " << stage + 1;
    EXPECT_EQ(keys.size(), 1u) << "stage " << stage + 1;
  }

  auto plan = host_.run({"plan", "--json", "fleet.yml"}, env);
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  const auto planned = nlohmann::json::parse(plan.out);
  EXPECT_EQ(planned.at("variants"), nlohmann::json::array({"berlin", "utc", "broken"}));
  for (const auto& image : planned.at("images")) {
    const auto& built = variants.at(image.at("variant").get<std::string>()).at("stage_timings");
    for (size_t i = 0; i < built.size(); ++i)
      EXPECT_EQ(image.at("stages").at(i).at("cache_key"), built.at(i).value("cache_key", nlohmann::json()))
          << image.at("variant") << " stage " << i + 1;
    EXPECT_EQ(image.at("base_digest"), "sha256:base-one");
    EXPECT_EQ(image.at("outputs").at(0).at("file"), "fleet-" + image.at("variant").get<std::string>() + ".img");
  }
}

// A failed build keeps the stages that finished; the fixed recipe picks up after them,
// and both documents say per stage what happened.
TEST_F(StageCache, FixedRecipeResumesWhereTheFailedBuildStopped) {
  fakeDiskTools();
  auto outcomes = [](const RunResult& r) {
    std::string out;
    const auto doc = nlohmann::json::parse(r.out);
    for (const auto& stage : doc.at("stage_timings")) out += stage.at("outcome").get<std::string>() + " ";
    return out;
  };
  auto r = build(std::string(kSources) + kLocale, {"--json"});
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(outcomes(r), "ran ran failed ");
  EXPECT_FALSE(nlohmann::json::parse(r.out).contains("resumed_after")) << r.out;
  EXPECT_EQ(entriesByStage().size(), 2u) << "the failed stage is no entry";

  r = rebuild(std::string(kSources) + kLocale + timezone("UTC"), "  formats: [raw]\n", {"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(outcomes(r), "restored restored ran ");
  EXPECT_EQ(nlohmann::json::parse(r.out).at("resumed_after"), 2) << r.out;
  EXPECT_FALSE(extracted());

  // Everything restored: nothing was resumed.
  r = rebuild(std::string(kSources) + kLocale + timezone("UTC"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(has(r.out, "Resumed after")) << r.out;
  r = rebuild(std::string(kSources) + kLocale + timezone("Europe/Berlin"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Resumed after stage 2\n")) << r.out;
}

TEST_F(StageCache, KeyFollowsDigestAndOptionsButNotTheProxy) {
  const std::string stages = std::string(kSources) + timezone("UTC");
  ASSERT_EQ(restored(build(stages)), 0u);

  struct Case {
    const char* what;
    std::string stages;
    std::string digest;
    std::map<std::string, std::string> env;
    size_t restored;
  };
  const std::vector<Case> cases = {
      {"another proxy", stages, "sha256:base-one", {{"APT_CACHER_NG_URL", "http://127.0.0.1:9"}}, 2},
      {"another base digest", stages, "sha256:base-two", {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}, 0},
      {"an option's value", std::string(kSources) + timezone("Europe/Paris"), "sha256:base-one",
       {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}, 1},
      {"an option added", "  - type: org.millrace.debian.sources\n    options:\n      components: [main]\n"
                          "      suite: bookworm\n" + timezone("UTC"), "sha256:base-one",
       {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}, 0},
      // Values as typed: the list item "main" against a one-item list of a number.
      {"an option's type", "  - type: org.millrace.debian.sources\n    options:\n      components: [1]\n" +
                           timezone("UTC"), "sha256:base-one", {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}, 0},
      {"the stage order", timezone("UTC") + kSources, "sha256:base-one",
       {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}, 0},
  };
  for (const auto& c : cases) {
    setDigest(c.digest);
    auto r = build(c.stages, {}, c.env);
    EXPECT_EQ(restored(r), c.restored) << c.what << "\n" << r.err;
  }
}

TEST_F(StageCache, NoCacheAndRefreshFrom) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  auto r = build(stages, {"--no-cache"});
  EXPECT_TRUE(has(r.err, "Stage cache: off")) << r.err;
  EXPECT_FALSE(fs::exists(cacheDir())) << "--no-cache stores nothing";

  ASSERT_EQ(restored(build(stages)), 0u);
  r = build(stages, {"--no-cache"});
  EXPECT_EQ(restored(r), 0u) << r.err;
  EXPECT_TRUE(extracted());

  // The entries of the refreshed stages are replaced, and the next build restores the new ones.
  auto ids = [&] {
    std::map<size_t, std::string> out;
    for (const auto& [stage, dir] : entriesByStage())
      out[stage] = nlohmann::json::parse(readText(dir + "/entry.json")).at("id").get<std::string>();
    return out;
  };
  const auto before = ids();
  r = build(stages, {"--refresh-from", "2"});
  EXPECT_EQ(restored(r), 1u) << r.err;
  EXPECT_TRUE(has(r.err, "Executing stage 2/4: org.millrace.debian.locale")) << r.err;
  EXPECT_FALSE(has(r.err, "another build stored it first")) << r.err;
  const auto after = ids();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.at(1), before.at(1));
  EXPECT_NE(after.at(2), before.at(2));
  EXPECT_NE(after.at(3), before.at(3));
  r = build(stages);
  EXPECT_EQ(restored(r), 3u) << r.err;
  EXPECT_FALSE(has(r.err, "damaged")) << r.err;
  r = build(stages, {"--refresh-from=1"});
  EXPECT_EQ(restored(r), 0u) << r.err;
  EXPECT_TRUE(extracted());

  for (const char* bad : {"0", "5", "x", "-1", "2x"}) {
    r = build(stages, {"--refresh-from", bad});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, std::string("Error: invalid --refresh-from \"") + bad +
                               "\": want a stage number from 1 to 4\n"))
        << bad << ": " << r.err;
  }
}

TEST_F(StageCache, DamagedEntriesAreIgnoredWithAWarning) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  ASSERT_EQ(restored(build(stages)), 0u);
  auto entries = entriesByStage();
  ASSERT_EQ(entries.size(), 3u);

  // Same size, changed bytes: in a header (which tar would notice) or in a file's
  // contents (which tar would unpack as they are). The checksum, taken as tar reads
  // the archive, catches both; the half tree is not built on and nothing of it stays.
  for (const std::string where : {"header", "contents"}) {
    SCOPED_TRACE(where);
    entries = entriesByStage();
    const std::string archive = entries[3] + "/tree.tar";
    const std::string text = readText(archive);
    const size_t at = where == "header" ? 20 : text.find("UTC\n");
    ASSERT_NE(at, std::string::npos);
    {
      std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.write("XTC\n", 4);
    }
    auto r = build(stages);
    EXPECT_EQ(restored(r), 2u) << r.err;
    const std::string key = fs::path(entries[3]).filename().string();
    EXPECT_TRUE(has(r.err, "Stage cache: ignoring damaged entry " + key + ": archive of entry " + key +
                               " does not match its checksum"))
        << r.err;
    EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n") << "the timezone stage ran again";
    for (const auto& item : fs::directory_iterator(host_.workDir()))
      EXPECT_FALSE(has(item.path().filename().string(), ".new-")) << item.path();
  }
  auto r = build(stages);
  EXPECT_EQ(restored(r), 3u) << "the entry stored in its place is sound:\n" << r.err;

  // A cut archive and a missing record are seen without unpacking.
  entries = entriesByStage();
  fs::resize_file(entries[3] + "/tree.tar", 100);
  fs::remove(entries[2] + "/entry.json");
  r = build(stages);
  EXPECT_EQ(restored(r), 1u) << r.err;
  EXPECT_TRUE(has(r.err, "archive is 100 bytes, record says")) << r.err;
  EXPECT_TRUE(has(r.err, "ignoring damaged entry " + fs::path(entries[2]).filename().string() +
                             ": no readable record"))
      << r.err;
  EXPECT_EQ(entriesByStage().size(), 3u) << "sound entries replace the damaged ones";
  EXPECT_EQ(restored(build(stages)), 3u);

  // After a restore the next stage is stored whole, then each holds only what its
  // stage changed: without its parent an entry is unusable.
  entries = entriesByStage();
  fs::remove_all(entries[2]);
  r = build(stages);
  EXPECT_EQ(restored(r), 1u) << r.err;
  EXPECT_TRUE(has(r.err, "ignoring damaged entry " + fs::path(entries[3]).filename().string() + ": parent entry " +
                             fs::path(entries[2]).filename().string() + ": no entry"))
      << r.err;
  EXPECT_EQ(restored(build(stages)), 3u);
}

TEST_F(StageCache, ListAndPrune) {
  auto r = host_.run({"cache", "list", "--cache-dir", cacheDir()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No cache entries in " + cacheDir() + "\n");

  ASSERT_EQ(restored(build(std::string(kSources) + kLocale + timezone("UTC"))), 0u);
  auto entries = entriesByStage();
  // Ages by last use: the last stage's entry 40 days, the second's 10 days, the first's now.
  ASSERT_EQ(sh("touch -d '40 days ago' " + entries[3] + " && touch -d '10 days ago' " + entries[2]), 0);
  r = host_.run({"cache", "list", "--cache-dir", cacheDir()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(has(r.out, "cache-test")) << r.out;
  EXPECT_TRUE(has(r.out, "3/4 org.millrace.debian.timezone")) << r.out;
  EXPECT_TRUE(has(r.out, "40d")) << r.out;
  EXPECT_TRUE(has(r.out, "3 entries, ")) << r.out;
  EXPECT_LT(r.out.find("1/4"), r.out.find("3/4")) << "most recently used first:\n" << r.out;

  // Entries of an earlier layout are never read again: any prune drops them.
  ASSERT_EQ(sh("mkdir -p " + cacheDir() + "/v2/" + std::string(64, 'a') + " && touch " + cacheDir() + "/v2/" +
               std::string(64, 'a') + "/tree.tar.zst"),
            0);
  r = host_.run({"cache", "prune", "--older-than", "30", "--cache-dir", cacheDir()});
  EXPECT_FALSE(fs::exists(cacheDir() + "/v2"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Removed 1 entries")) << r.out;
  EXPECT_FALSE(fs::exists(entries[3]));
  EXPECT_TRUE(fs::exists(entries[2]));

  // A size limit keeps the most recently used that fit.
  auto size1 = static_cast<std::int64_t>(fs::file_size(entries[1] + "/tree.tar"));
  r = host_.run({"cache", "prune", "--max-size", std::to_string(size1), "--cache-dir", cacheDir()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(entries[2]));
  EXPECT_TRUE(fs::exists(entries[1]));

  // A damaged entry always goes, and with it every entry stored as a change of it.
  fs::remove_all(cacheDir());
  ASSERT_EQ(restored(build(std::string(kSources) + kLocale + timezone("UTC"))), 0u);
  entries = entriesByStage();
  fs::resize_file(entries[1] + "/tree.tar", 10);
  r = host_.run({"cache", "list", "--cache-dir", cacheDir()});
  EXPECT_EQ(countOf(r.out, "damaged: "), 3u) << r.out;
  r = host_.run({"cache", "prune", "--cache-dir", cacheDir()});
  EXPECT_TRUE(r.out.starts_with("Removed 3 entries")) << r.out;
  EXPECT_TRUE(r.out.ends_with("kept 0 (0 B)\n")) << r.out;
  EXPECT_EQ(entryCount(), 0u);

  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"cache", "prune", "--max-size", "lots"}, "invalid --max-size \"lots\": want a size such as 20G"},
           {{"cache", "prune", "--older-than", "-2"}, "invalid --older-than \"-2\": want a number of days"},
           {{"cache", "drop"}, "unknown cache command \"drop\": want list or prune"},
           {{"cache"}, "accepts 1 arg(s), received 0"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--cache-dir", cacheDir()});
    r = host_.run(full);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "Error: " + message + "\n")) << r.err;
  }
}

// Two builds of the same stages at once store the same keys: one entry each stays,
// whole and usable, whoever renamed first; neither build fails or warns.
TEST_F(StageCache, ConcurrentBuildsShareTheCache) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  oak::testing::FakeHost other;
  other.install({"sudo", "podman", "curl"});
  other.respond("podman", oak::testing::exportingRuntime(R"([{"Os":"linux","Architecture":"amd64","Size":1,"Digest":"sha256:base-one"}])"));
  other.respond("curl", "exit 7");
  packWithXattrs();
  fs::copy_file(host_.path("image.tar"), other.path("image.tar"));
  const std::string recipe = "name: cache-test\nbase-image: oak-test/base:1\nstages:\n" + stages +
                             std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n";
  host_.writeFile("recipe.yml", recipe);
  other.writeFile("recipe.yml", recipe);
  const std::map<std::string, std::string> env = {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}};
  RunResult a, b;
  std::thread first([&] { a = host_.run({"build", "--work-dir", host_.workDir(), "--cache-dir", cacheDir(), "recipe.yml"}, env); });
  std::thread second([&] { b = other.run({"build", "--work-dir", other.workDir(), "--cache-dir", cacheDir(), "recipe.yml"}, env); });
  first.join();
  second.join();
  for (const auto* r : {&a, &b}) {
    EXPECT_TRUE(has(r->err, std::string(oak::testing::kStopped))) << r->err;
    EXPECT_FALSE(has(r->err, "level=warn msg=\"Stage cache")) << r->err;
  }
  auto listed = host_.run({"cache", "list", "--cache-dir", cacheDir()});
  EXPECT_TRUE(has(listed.out, "3 entries")) << listed.out;
  EXPECT_FALSE(has(listed.out, "damaged")) << listed.out;
  auto r = build(stages);
  EXPECT_EQ(restored(r), 3u) << r.err;
  EXPECT_FALSE(has(r.err, "damaged")) << r.err;
}

TEST_F(StageCache, DefaultPlaceFollowsXdgCacheHome) {
  const std::string stages = std::string(kSources);
  packImage();
  host_.writeFile("recipe.yml", "name: cache-test\nbase-image: oak-test/base:1\nstages:\n" + stages +
                                    std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n");
  auto r = host_.run({"build", "--work-dir", host_.workDir(), "recipe.yml"},
                     {{"XDG_CACHE_HOME", host_.path("xdg")}, {"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
  EXPECT_TRUE(has(r.err, "Stage cache: " + host_.path("xdg") + "/oakrune")) << r.err;
  EXPECT_EQ(fs::status(host_.path("xdg/oakrune")).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the archives hold the whole system: the store is private";
  r = host_.run({"cache", "list"}, {{"HOME", host_.path("home")}});
  EXPECT_EQ(r.out, "No cache entries in " + host_.path("home") + "/.cache/oakrune\n") << r.err;
}


// A rebuild in the same work directory starts from the tree the last build left,
// but only while that tree is exactly a cached state: a failed stage, a changed
// stage or a loop-less image (boot files written into the tree) rule it out.
TEST_F(StageCache, RebuildInTheSameWorkDirectoryKeepsItsTreeOnlyWhileItIsExact) {
  fakeDiskTools();
  const std::string stages = std::string(kSources) + kLocale + timezone("Europe/Berlin");
  auto again = [&](const std::string& stageList, const std::string& output = "  formats: [raw]\n") {
    return rebuild(stageList, output);
  };
  auto kept = [](const RunResult& r) { return countOf(r.err, "kept in the work directory"); };
  const std::string record = host_.workDir() + "/.tree-state";

  auto r = again(stages);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(fs::exists(record));
  const std::string before = listing(rootfs());

  // Unchanged: nothing is unpacked, from the image or the cache, and no stage runs.
  r = again(stages);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(kept(r), 3u) << r.err;
  EXPECT_EQ(restored(r), 0u) << r.err;
  EXPECT_FALSE(extracted()) << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "tar --numeric-owner")) << host_.callLog();
  EXPECT_FALSE(has(r.err, "Executing stage")) << r.err;
  EXPECT_EQ(listing(rootfs()), before);
  // CI reads the same from the JSON document.
  r = host_.run({"build", "--json", "--work-dir", host_.workDir(), "--cache-dir", cacheDir(), "recipe.yml"},
                {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.at("stage_timings").size(), 3u) << r.out;
  for (const auto& stage : doc.at("stage_timings")) EXPECT_TRUE(stage.at("cached").get<bool>()) << r.out;

  // The last stage changed: the tree holds the old one, so the prefix comes from the cache.
  ASSERT_EQ(sh("mkdir -p " + rootfs() + ".old-0123/etc"), 0);
  r = again(std::string(kSources) + kLocale + timezone("UTC"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(kept(r), 0u) << r.err;
  EXPECT_EQ(restored(r), 2u) << r.err;
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
  // The tree it replaced is gone, and so is one a build could not finish removing.
  EXPECT_EQ(countOf(host_.callLog(), "sudo rm -rf --one-file-system " + rootfs() + ".old-"), 2u) << host_.callLog();
  for (const auto& e : fs::directory_iterator(host_.workDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("rootfs.")) << e.path();

  // A finished tree is not one later stages ever start from, and a stage that
  // fails leaves no record behind.
  r = again(stages);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = again(stages + std::string(oak::testing::kStopStage));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(kept(r), 0u) << r.err;
  EXPECT_EQ(restored(r), 3u) << r.err;
  EXPECT_FALSE(fs::exists(record));
  r = again(stages);
  EXPECT_EQ(kept(r), 0u) << r.err;
  EXPECT_EQ(restored(r), 3u) << r.err;
  EXPECT_EQ(listing(rootfs()), before);

  // The loop-less image writes its boot files into the tree: the next build restores.
  r = again(stages, "  formats: [raw]\n  loopless: true\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(kept(r), 3u) << r.err;
  EXPECT_FALSE(fs::exists(record));
  r = again(stages);
  EXPECT_EQ(kept(r), 0u) << r.err;
  EXPECT_EQ(restored(r), 3u) << r.err;

  // --no-cache runs everything and takes the record away with it.
  ASSERT_TRUE(fs::exists(record));
  packWithXattrs();
  r = host_.run({"build", "--work-dir", host_.workDir(), "--no-cache", "recipe.yml"},
                {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(record));
}

// A one-stage change in the same work directory: the tree it replaces is removed
// beside the stages after the restored prefix, not before them, and the build waits
// for that removal before it ends. The tree is the one a new work directory gets.
TEST_F(StageCache, TheReplacedTreeIsRemovedWhileTheLaterStagesRun) {
  fakeDiskTools();
  ASSERT_EQ(rebuild(std::string(kSources) + kLocale + timezone("Europe/Berlin")).exitCode, 0);
  // The removal of the old tree holds on until the changed stage has run (or 30 s passed).
  const std::string saw = host_.path("removal-saw-the-stage");
  host_.respond("rm", "case \"${*: -1}\" in *rootfs.old-*) for _ in $(seq 300); do grep -qx UTC '" + rootfs() +
                          "/etc/timezone' 2>/dev/null && { touch '" + saw + "'; break; }; sleep 0.1; done;; esac");
  const std::string changed = std::string(kSources) + kLocale + timezone("UTC");
  auto r = rebuild(changed);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(restored(r), 2u) << r.err;
  EXPECT_TRUE(fs::exists(saw)) << "the old tree was removed before the changed stage ran:\n" << host_.callLog();
  for (const auto& e : fs::directory_iterator(host_.workDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("rootfs.")) << e.path();

  const std::string sameDir = listing(rootfs());
  const std::string fresh = host_.path("fresh-work");
  r = host_.run({"build", "--work-dir", fresh, "--cache-dir", cacheDir(), "recipe.yml"},
                {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(restored(r), 3u) << r.err;
  EXPECT_EQ(listing(fresh + "/rootfs"), sameDir);
}

// output.grow_root may have the finishing steps install systemd-repart: a tree
// finished for one setting is not kept for another, which would not have added it.
TEST_F(StageCache, ATreeFinishedForOtherOutputSettingsIsRestoredAgain) {
  fakeDiskTools();
  ASSERT_EQ(sh("touch " + img() + "/usr/bin/systemd-repart"), 0);
  const std::string stages = std::string(kSources) + timezone("UTC");
  auto kept = [](const RunResult& r) { return countOf(r.err, "kept in the work directory"); };
  auto r = rebuild(stages, "  formats: [raw]\n  grow_root: true\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = rebuild(stages, "  formats: [raw]\n  grow_root: true\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(kept(r), 2u) << r.err;
  for (const char* output : {"  formats: [raw]\n", "  formats: [raw]\n  grow_root: false\n"}) {
    SCOPED_TRACE(output);
    r = rebuild(stages, output);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kept(r), 0u) << r.err;
    EXPECT_EQ(restored(r), 2u) << r.err;
  }
}

// The image in the work directory is kept while its record names exactly this
// finished tree (one entry's content), these output settings and these very files;
// anything else makes it again, and the record is rewritten only once it is made.
TEST_F(StageCache, AnUpToDateImageIsKeptAndAnyChangeMakesItAgain) {
  fakeDiskTools();
  const std::string stages = std::string(kSources) + kLocale + timezone("Europe/Berlin");
  const std::string image = host_.workDir() + "/output/cache-test.img";
  const std::string record = image + ".json";
  auto again = [&](const std::string& stageList, const std::string& output = "  formats: [raw]\n",
                   std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--json");
    auto r = rebuild(stageList, output, std::move(extra));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  };
  auto made = [&] { return has(host_.callLog(), "parted") || has(host_.callLog(), "mkfs.ext4"); };
  // Kept in the work directory, not copied from the one the stage cache keeps.
  auto reused = [](const RunResult& r) {
    return nlohmann::json::parse(r.out).at("image_reused").get<bool>() && has(r.err, "msg=\"Image is up to date\"");
  };
  auto copied = [](const RunResult& r) {
    return nlohmann::json::parse(r.out).at("image_reused").get<bool>() &&
           has(r.err, "Image is up to date: copied from the stage cache");
  };

  auto r = again(stages);
  EXPECT_TRUE(made());
  EXPECT_FALSE(reused(r)) << r.err;
  ASSERT_TRUE(fs::exists(record));
  // The image is 5 GiB, mostly holes: compared by digest, never read into memory.
  auto digest = [](const std::string& path) { return oak::sbom::fileSha256(path).value_or("unreadable"); };
  const std::string bytes = digest(image);

  // Unchanged: no partition table, no file system; the images are reported as before
  // and --output still gets its copy.
  r = again(stages, "  formats: [raw]\n", {"--output", host_.path("copy.img")});
  EXPECT_TRUE(reused(r)) << r.err;
  EXPECT_FALSE(made()) << host_.callLog();
  EXPECT_EQ(nlohmann::json::parse(r.out).at("images").size(), 3u) << "the raw image, its SBOM and its provenance: " << r.out;
  EXPECT_EQ(digest(host_.path("copy.img")), bytes);
  EXPECT_EQ(digest(image), bytes);

  // The kept image is not read again: its digest is the one its record keeps, which
  // the first build added once it had hashed the image.
  const auto rawDigest = [&](const RunResult& run) {
    return nlohmann::json::parse(run.out).at("images").at(0).at("sha256").get<std::string>();
  };
  auto doc = nlohmann::json::parse(readText(record));
  ASSERT_EQ(doc.at("files").at(0).value("sha256", ""), rawDigest(r)) << doc;
  const std::string planted(64, 'a');
  doc["files"][0]["sha256"] = planted;
  std::ofstream(record, std::ios::trunc) << doc.dump();
  r = again(stages);
  EXPECT_TRUE(reused(r)) << r.err;
  EXPECT_EQ(rawDigest(r), planted) << r.out;

  // Each change makes the image again, or copies the one the stage cache keeps for
  // exactly these inputs (it keeps the last one made from each tree); the build after
  // it keeps the new one.
  const std::string berlin = "  formats: [raw]\n";
  struct Case {
    const char* name;
    std::string stages, output;
    std::function<void()> before;
    bool fromCache = false;
  };
  const std::vector<Case> cases{
      {"a larger image", stages, "  formats: [raw]\n  size: 6G\n", nullptr},
      {"a changed stage", std::string(kSources) + kLocale + timezone("UTC"), berlin, nullptr},
      {"back to the first stages", stages, berlin, nullptr},
      {"a damaged record", stages, berlin, [&] { std::ofstream(record, std::ios::trunc) << "{\"inputs\": "; }, true},
      {"a foreign record", stages, berlin, [&] { std::ofstream(record, std::ios::trunc) << "[1, 2]\n"; }, true},
      {"no record", stages, berlin, [&] { fs::remove(record); }, true},
      // The image the cache keeps is its own copy: written into here, it is copied again.
      {"a rewritten image", stages, berlin, [&] {
         std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.put('x');
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    r = again(c.stages, c.output);
    EXPECT_FALSE(reused(r)) << r.err;
    EXPECT_EQ(copied(r), c.fromCache) << r.err;
    EXPECT_EQ(made(), !c.fromCache) << host_.callLog();
    r = again(c.stages, c.output);
    EXPECT_TRUE(reused(r)) << r.err;
    EXPECT_FALSE(made()) << host_.callLog();
  }

  // A failing image step leaves no record behind.
  host_.respond("mkfs.ext4", "exit 1");
  r = rebuild(stages, "  formats: [raw]\n  size: 7G\n");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(fs::exists(record));
}

// The stage cache keeps the image made from a finished tree with the tree's entry, as
// its own private sparse copy: another work directory gets a copy of it, not made and
// not hashed again, once the bytes it copied are the ones kept (data and holes alike).
// Making an image never writes over the old file, and nothing written into a work
// directory's image reaches the one kept.
TEST_F(StageCache, AnotherWorkDirectoryCopiesTheImageTheCacheKeeps) {
  fakeDiskTools();
  const std::string berlin = std::string(kSources) + kLocale + timezone("Europe/Berlin");
  auto buildIn = [&](const std::string& work, const std::string& stages) {
    packWithXattrs();
    host_.writeFile("recipe.yml", "name: cache-test\nbase-image: oak-test/base:1\nstages:\n" + stages +
                                      "output:\n  formats: [raw]\n");
    sh("rm -rf " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    auto r = host_.run({"build", "--json", "--work-dir", work, "--cache-dir", cacheDir(), "recipe.yml"},
                       {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  };
  auto made = [&] { return has(host_.callLog(), "mkfs.ext4"); };
  auto copied = [](const RunResult& r) {
    return nlohmann::json::parse(r.out).at("image_reused").get<bool>() &&
           has(r.err, "Image is up to date: copied from the stage cache");
  };
  auto rawDigest = [](const RunResult& r) {
    return nlohmann::json::parse(r.out).at("images").at(0).at("sha256").get<std::string>();
  };
  auto digest = [](const std::string& path) { return oak::sbom::fileSha256(path).value_or("unreadable"); };
  auto inode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto mode = [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  // Changes an open file and sets its times back, as a careless tool would.
  auto behindItsBack = [](const std::string& path, const std::function<void(int)>& change) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    change(fd);
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  const std::string first = host_.path("work-a"), second = host_.path("work-b"), third = host_.path("work-c");
  auto imageIn = [](const std::string& work) { return work + "/output/cache-test.img"; };

  auto r = buildIn(first, berlin);
  ASSERT_TRUE(made());
  EXPECT_TRUE(has(r.err, "Stage cache: the image is kept with the tree's entry")) << r.err;
  const std::string bytes = digest(imageIn(first));
  ASSERT_EQ(rawDigest(r), bytes);
  // The kept image is the cache's own file, as private as the work directory's tree.
  std::string keptDir;
  for (const auto& entry : fs::directory_iterator(entriesDir()))
    if (fs::exists(entry.path() / "image")) keptDir = (entry.path() / "image").string();
  ASSERT_FALSE(keptDir.empty());
  const std::string keptImage = keptDir + "/cache-test.img";
  EXPECT_NE(inode(keptImage), inode(imageIn(first)));
  EXPECT_EQ(digest(keptImage), bytes);
  EXPECT_EQ(mode(keptDir), 0700u);
  for (const auto& file : fs::directory_iterator(keptDir)) EXPECT_EQ(mode(file.path()), 0600u) << file.path();
  // The kept image is listed with its entry, its space counted there.
  auto listed = host_.run({"cache", "list", "--cache-dir", cacheDir()});
  EXPECT_EQ(countOf(listed.out, "+image"), 1u) << listed.out;

  // A new work directory: its own copy, with the first build's digest (not read again).
  r = buildIn(second, berlin);
  EXPECT_TRUE(copied(r)) << r.err;
  EXPECT_FALSE(made()) << host_.callLog();
  EXPECT_EQ(rawDigest(r), bytes);
  EXPECT_EQ(digest(imageIn(second)), bytes);
  EXPECT_EQ(mode(imageIn(second)), mode(imageIn(first)));
  ASSERT_TRUE(fs::exists(imageIn(second) + ".json"));
  // The copy is the second work directory's own: writing into it changes nothing else.
  {
    std::fstream f(imageIn(second), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('y');
  }
  r = buildIn(first, berlin);
  EXPECT_TRUE(has(r.err, "msg=\"Image is up to date\"")) << r.err;
  EXPECT_FALSE(has(r.err, "Stage cache: the image is kept")) << "kept already: " << r.err;
  EXPECT_EQ(digest(imageIn(first)), bytes);

  // The first work directory's image written into, its times set back and its name
  // removed: the kept image is not that file, so the next copy is the image made.
  behindItsBack(imageIn(first), [](int fd) { ASSERT_EQ(::pwrite(fd, "w", 1, 0), 1); });
  ASSERT_EQ(::unlink(imageIn(first).c_str()), 0);
  r = buildIn(third, berlin);
  EXPECT_TRUE(copied(r)) << r.err;
  EXPECT_EQ(digest(imageIn(third)), bytes);
  EXPECT_EQ(rawDigest(r), bytes);

  // Another tree in the first work directory: its image is a new one, the kept one stays.
  r = buildIn(first, std::string(kSources) + kLocale + timezone("UTC"));
  EXPECT_TRUE(made());
  r = buildIn(host_.path("work-d"), berlin);
  EXPECT_TRUE(copied(r)) << r.err;
  EXPECT_EQ(digest(imageIn(host_.path("work-d"))), bytes);

  // A kept image changed since, its times set back, is caught as it is copied: a
  // changed byte, and the hole map alone (the bytes read the same). It is dropped with
  // a warning, the image is made again and its digests are those of the new file, and
  // that one is kept in its place.
  struct Case {
    const char* name;
    std::function<void(int)> change;
    bool sameBytes = false;  // only the hole map changed
  };
  const std::vector<Case> cases{
      {"a changed byte", [](int fd) { ASSERT_EQ(::pwrite(fd, "z", 1, 0), 1); }},
      {"a data block punched into a hole",
       [](int fd) {
         const off_t data = ::lseek(fd, 0, SEEK_DATA);
         ASSERT_GE(data, 0);
         ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, data & ~off_t{4095}, 4096), 0);
       }},
      {"a hole written with zeros",
       [](int fd) {
         const off_t hole = (::lseek(fd, 0, SEEK_HOLE) + 4095) & ~off_t{4095};
         const std::string zeros(4096, '\0');
         ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), hole), 4096);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = digest(keptImage);
    behindItsBack(keptImage, c.change);
    EXPECT_EQ(digest(keptImage) == before, c.sameBytes);
    const std::string work = host_.path("work-damaged-" + std::to_string(++n));
    r = buildIn(work, berlin);
    EXPECT_FALSE(copied(r)) << r.err;
    // This one, and that the image is made through the loop device (no overlay here).
    EXPECT_EQ(countOf(r.err, "level=warning"), 2u) << r.err;
    EXPECT_TRUE(has(r.err, "Stage cache: the kept image is dropped and made again: " + keptImage +
                               ": its data or hole map is not the one kept"))
        << r.err;
    EXPECT_TRUE(made()) << host_.callLog();
    EXPECT_EQ(digest(imageIn(work)), rawDigest(r));
    EXPECT_TRUE(has(r.err, "Stage cache: the image is kept with the tree's entry")) << r.err;
    EXPECT_EQ(digest(keptImage), rawDigest(r));
    r = buildIn(host_.path("work-after-" + std::to_string(n)), berlin);
    EXPECT_TRUE(copied(r)) << r.err;
  }
}

// Restores read what the record checked, on tar's standard input: the whole tree
// into an empty directory beside the work tree, every later archive in the sandbox
// with that tree as "/"; it takes the work tree's place once all of them matched.
TEST_F(StageCache, LaterEntriesUnpackInTheSandboxFromTheCheckedArchive) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  ASSERT_EQ(restored(build(stages)), 0u);
  auto r = build(stages);
  ASSERT_EQ(restored(r), 3u) << r.err;
  size_t host = 0, sandboxed = 0;
  std::string fresh;
  for (const auto& c : host_.calls("sudo")) {
    const std::string line = c.line();
    if (!has(line, "-xpf")) continue;
    EXPECT_TRUE(has(line, "-xpf - -C")) << "the archive comes on standard input: " << line;
    EXPECT_FALSE(c.stdinData.empty()) << line;
    if (line.starts_with("sudo tar ")) {
      ++host;
      fresh = line.substr(line.rfind(" -C ") + 4);
      EXPECT_TRUE(fresh.starts_with(rootfs() + ".new-")) << line;
    } else if (!fresh.empty() && line.starts_with("sudo bwrap --bind " + fresh + " / ")) {
      ++sandboxed;
      EXPECT_TRUE(line.ends_with("--exclude=./proc --exclude=./dev -xpf - -C /")) << line;
    } else {
      ADD_FAILURE() << "unpacked neither into the empty tree nor in the sandbox: " << line;
    }
  }
  EXPECT_EQ(host, 1u) << host_.callLog();
  EXPECT_EQ(sandboxed, 2u) << host_.callLog();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
}

// A cache directory someone else can write to could plant root's trees: named with
// --cache-dir it fails the build, the default one is left unused with a warning.
TEST_F(StageCache, ForeignOrLinkedCacheDirectoryIsNotTrusted) {
  const std::string stages = std::string(kSources);
  ASSERT_EQ(restored(build(stages)), 0u);
  ASSERT_EQ(sh("ln -s " + cacheDir() + " " + host_.path("cache-link")), 0);
  struct Case {
    const char* what;
    std::string prepare;
    std::string undo;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"writable by others", "chmod 0777 " + cacheDir(), "chmod 0700 " + cacheDir(), {"--cache-dir", cacheDir()},
       "Error: unsafe --cache-dir \"" + cacheDir() + "\": " + cacheDir() +
           " is writable by its group or others (mode 0777)"},
      {"entries writable by the group", "chmod 0770 " + entriesDir(), "chmod 0700 " + entriesDir(),
       {"--cache-dir", cacheDir()}, entriesDir() + " is writable by its group or others (mode 0770)"},
      {"a link", "true", "true", {"--cache-dir", host_.path("cache-link")},
       host_.path("cache-link") + " is a symbolic link"},
      {"another user's", "chown -R 65534 " + cacheDir(), "chown -R 0 " + cacheDir(), {"--cache-dir", cacheDir()},
       cacheDir() + " belongs to uid 65534, not to the user running the build (0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == std::string("another user's") && ::geteuid() != 0) continue;
    ASSERT_EQ(sh(c.prepare), 0);
    packWithXattrs();
    sh("rm -rf " + host_.workDir());
    std::vector<std::string> args = {"build", "--work-dir", host_.workDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("recipe.yml");
    auto r = host_.run(args, {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    EXPECT_EQ(restored(r), 0u) << r.err;
    EXPECT_FALSE(fs::exists(rootfs())) << "the build did not start";
    auto listed = host_.run({"cache", "list", "--cache-dir", c.args[1]});
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_TRUE(has(listed.err, "Error: unsafe cache directory \"" + c.args[1] + "\": ")) << listed.err;

    // The same directory as the default place: warned about once, and the build runs without it.
    if (c.args[1] == cacheDir()) {
      sh("rm -rf " + host_.workDir() + " " + host_.path("xdg") + " && mkdir " + host_.path("xdg") + " && mv " +
         cacheDir() + " " + host_.path("xdg/oakrune"));
      r = host_.run({"build", "--work-dir", host_.workDir(), "recipe.yml"},
                    {{"XDG_CACHE_HOME", host_.path("xdg")}, {"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
      EXPECT_EQ(countOf(r.err, "Stage cache: not used: "), 1u) << r.err;
      EXPECT_TRUE(has(r.err, std::string(oak::testing::kStopped))) << r.err;
      EXPECT_EQ(restored(r), 0u) << r.err;
      EXPECT_TRUE(extracted());
      sh("mv " + host_.path("xdg/oakrune") + " " + cacheDir());
    }
    ASSERT_EQ(sh(c.undo), 0);
  }
  EXPECT_EQ(restored(build(stages)), 1u) << "the directory, made private again, is used";
}

// FIFOs, devices and links where the store keeps files are damage: nothing blocks
// on them, nothing reads through them, and the build goes on without the entry.
TEST_F(StageCache, FifosDevicesAndLinksInAnEntryAreDamage) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tree.tar", "rm tree.tar && mkfifo tree.tar"},
      {"entry.json", "rm entry.json && mkfifo entry.json"},
      {"snapshot.snar", "rm snapshot.snar && mkfifo snapshot.snar"},
      {"tree.tar", "rm tree.tar && ln -s /dev/zero tree.tar"},
      {"entry.json", "cp entry.json ../record && rm entry.json && ln -s ../record entry.json"},
  };
  for (const auto& [file, plant] : cases) {
    SCOPED_TRACE(plant);
    fs::remove_all(cacheDir());
    ASSERT_EQ(restored(build(stages)), 0u);
    auto entries = entriesByStage();
    const std::string key = fs::path(entries[3]).filename().string();
    ASSERT_EQ(sh("cd " + entries[3] + " && " + plant), 0);
    auto listed = host_.run({"cache", "list", "--cache-dir", cacheDir()});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(countOf(listed.out, "damaged: "), 1u) << listed.out;
    auto r = build(stages);
    EXPECT_EQ(restored(r), 2u) << r.err;
    EXPECT_TRUE(has(r.err, "Stage cache: ignoring damaged entry " + key)) << r.err;
    EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
    auto pruned = host_.run({"cache", "prune", "--cache-dir", cacheDir()});
    EXPECT_EQ(pruned.exitCode, 0) << pruned.err;
  }
}

// A device node that root's tar would make is never kept in the cache: a tree that
// holds one is not stored, and an entry that holds one is damage, refused before
// anything of it is unpacked.
TEST_F(StageCache, DeviceNodesNeitherEnterNorLeaveTheCache) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  ASSERT_EQ(sh("mknod " + img() + "/usr/bin/node c 1 3"), 0);
  auto r = build(stages);
  EXPECT_EQ(countOf(r.err, "not stored: the tree holds the device node ./usr/bin/node, which no cache entry keeps"), 3u)
      << r.err;
  EXPECT_EQ(entryCount(), 0u);
  EXPECT_TRUE(fs::is_character_file(rootfs() + "/usr/bin/node")) << "the work tree keeps the image's node";

  ASSERT_EQ(sh("rm " + img() + "/usr/bin/node"), 0);
  ASSERT_EQ(restored(build(stages)), 0u);
  auto entries = entriesByStage();
  ASSERT_EQ(entries.size(), 3u);
  const std::string planted = host_.path("planted");
  // As large as the archive it replaces, so that only its content gives it away.
  ASSERT_EQ(sh("mkdir -p " + planted + "/dev && mknod " + planted + "/dev/mem c 1 1 && tar --numeric-owner "
               "--blocking-factor=2048 -cf " + entries[1] + "/tree.tar -C " + planted + " ."),
            0);
  r = build(stages);
  EXPECT_EQ(restored(r), 0u) << r.err;
  const std::string key1 = fs::path(entries[1]).filename().string();
  for (size_t stage = 1; stage <= 3; ++stage) {
    const std::string key = fs::path(entries[stage]).filename().string();
    EXPECT_TRUE(has(r.err, "Stage cache: ignoring damaged entry " + key + ": archive of entry " + key1 +
                               " holds the device node ./dev/mem"))
        << r.err;
  }
  EXPECT_FALSE(fs::exists(rootfs() + "/dev/mem"));
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n") << "every stage ran again";
}

// An interrupt that stops tar halfway is the build's end, not the entry's: it stays.
TEST_F(StageCache, InterruptDuringARestoreKeepsTheEntries) {
  const std::string stages = std::string(kSources) + kLocale + timezone("UTC");
  ASSERT_EQ(restored(build(stages)), 0u);
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    // The second archive's tar is where the build is stopped.
    host_.respond("tar", std::string("case \" $* \" in *\" -C / \"*) kill -") + signal + " $PPID; sleep 2; exit 1;; esac");
    auto r = build(stages);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(has(r.err, "damaged")) << r.err;
    EXPECT_FALSE(has(r.err, "Executing stage")) << r.err;
    fs::remove(host_.path("responses/tar"));
    auto listed = host_.run({"cache", "list", "--cache-dir", cacheDir()});
    EXPECT_TRUE(has(listed.out, "3 entries")) << listed.out;
    EXPECT_FALSE(has(listed.out, "damaged")) << listed.out;
    r = build(stages);
    EXPECT_EQ(restored(r), 3u) << r.err;
  }
}

// The proxy serves the build only: the finished tree names the mirror, whichever
// proxy the build (or the one that stored the entries it restored) went through,
// while the cached state after the sources stage keeps the lines the build used.
TEST_F(StageCache, TheFinishedTreesSourcesNameTheMirror) {
  fakeDiskTools();
  const std::string stages = "  - type: org.millrace.debian.sources\n    options:\n"
                             "      mirror: https://mirror.example/debian\n      components: [main]\n"
                             "      additional_sources: [\"deb http://extra.example/debian trixie-updates main\"]\n"
                             "      updates: true\n      security: true\n" +
                             timezone("UTC");
  for (const char* proxy : {"http://127.0.0.1:3142", "http://127.0.0.1:9"}) {
    SCOPED_TRACE(proxy);
    sh("rm -rf " + host_.workDir());
    auto r = rebuild(stages, "  formats: [raw]\n", {}, proxy);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list"), "deb https://mirror.example/debian trixie main\n");
    EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/additional-0.list"),
              "deb http://extra.example/debian trixie-updates main\n");
    EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/trixie-updates.list"),
              "deb https://mirror.example/debian trixie-updates main\n");
    EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/trixie-security.list"),
              "deb https://mirror.example/debian-security trixie-security main\n");
  }
  const std::string out = host_.path("entry-sources");
  ASSERT_EQ(sh("tar -xOf " + entriesByStage()[1] + "/tree.tar ./etc/apt/sources.list > " + out), 0);
  EXPECT_EQ(readText(out), "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main\n");
  ASSERT_EQ(sh("tar -xOf " + entriesByStage()[1] + "/tree.tar ./etc/apt/sources.list.d/trixie-security.list > " + out),
            0);
  EXPECT_EQ(readText(out), "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian-security trixie-security main\n");
}

}  // namespace
