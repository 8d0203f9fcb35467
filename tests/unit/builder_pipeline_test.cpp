// Builder pipeline pieces that need no host programs: work directory, stage
// directories and dispatch of unknown types, and the clean-up rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "builder/builder.h"

namespace fs = std::filesystem;
using oak::base::Level;
using oak::builder::Builder;

namespace {

// Checked by rules that know every type, so the Builder's own dispatch meets the
// types the table does not know.
oak::recipe::CheckedRecipe recipeWith(std::vector<std::string> types) {
  oak::recipe::Recipe r;
  r.name = "t";
  r.baseImage = "img";
  r.output.formats = {"raw"};
  for (auto& t : types) {
    oak::recipe::Stage s;
    s.type = t;
    r.stages.push_back(s);
  }
  // Gives the same empty rules for whatever type is asked, so even "../../escape" gets past the
  // check. They are static because the caller receives a pointer that must outlive the call.
  auto checked = oak::recipe::check(std::move(r), [](std::string_view) {
    static const oak::recipe::StageRules kNone;
    return &kNone;
  });
  EXPECT_TRUE(checked) << checked.error().message();
  return std::move(*checked);
}

// Owns a new directory under /tmp and removes it with its contents at the end of the scope, also
// when a failed ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be an array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/oak-unit-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(BuilderWorkDir, DefaultAndSubdirectories) {
  auto recipe = recipeWith({"x"});
  // An empty work directory selects the default.
  EXPECT_EQ(Builder(recipe, "", Level::Error).workDir(), "/tmp/oakrune-build");
  TempDir tmp;
  // The parent does not exist yet either, so setupWorkDir has to make both levels.
  std::string work = (tmp.path / "nested/work").string();
  Builder b(recipe, work, Level::Error);
  ASSERT_TRUE(b.setupWorkDir());
  for (auto sub : {"stages", "output"}) EXPECT_TRUE(fs::is_directory(fs::path(work) / sub));
  for (auto unused : {"artifacts", "cache"}) EXPECT_FALSE(fs::exists(fs::path(work) / unused));
  // The tree in it keeps the image's setuid programs: nobody else may reach it.
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms(0700));
  // umask returns the old mask while it sets the new one. The parent follows that mask, unlike the
  // work directory: 0755 under 022, but 0700 under 077.
  EXPECT_EQ(fs::status(tmp.path / "nested").permissions() & fs::perms::all, fs::perms(0755) & ~fs::perms(::umask(022)));
  // A second run keeps what is there.
  oak::base::writeFile(work + "/stages/keep", "x");
  ASSERT_TRUE(b.setupWorkDir());
  EXPECT_TRUE(fs::exists(work + "/stages/keep"));
}

TEST(BuilderWorkDir, SubdirectoryBlockedByFile) {
  TempDir tmp;
  auto recipe = recipeWith({"x"});
  std::string work = (tmp.path / "w").string();
  fs::create_directories(work);
  oak::base::writeFile(work + "/.lock", "");
  // A plain file in the place of a subdirectory makes its creation fail.
  oak::base::writeFile(work + "/output", "not a dir");
  Builder b(recipe, work, Level::Error);
  auto st = b.setupWorkDir();
  ASSERT_FALSE(st);
  // rfind from position 0 can match only at the start; the system's reason after the colon is left
  // open.
  EXPECT_EQ(st.error().message().rfind("failed to create directory " + work + "/output: ", 0), 0u) << st.error().message();
}

TEST(BuilderStages, UnknownTypeStopsTheRunAfterMakingItsDirectory) {
  TempDir tmp;
  auto recipe = recipeWith({"org.millrace.debian.Apt", "never.runs"});
  std::string work = tmp.path.string();
  Builder b(recipe, work, Level::Error);
  ASSERT_TRUE(b.setupWorkDir());
  auto st = b.executeStages();
  ASSERT_FALSE(st);
  // The message counts stages from 1 and the directories from 0, so stage 1 belongs to 00-.
  EXPECT_EQ(st.error().message(), "stage 1 (org.millrace.debian.Apt) failed: unknown stage type: org.millrace.debian.Apt");
  EXPECT_TRUE(fs::is_directory(work + "/stages/00-org.millrace.debian.Apt"));
  // The second stage left no directory, so the run ended at the first failure.
  EXPECT_FALSE(fs::exists(work + "/stages/01-never.runs"));
}

TEST(BuilderStages, TypesThatWouldEscapeStagesAreRefused) {
  // The last two have no slash, so looking for separators alone would let them through.
  for (std::string type : {"../../escape", "a/b", ".", ".."}) {
    TempDir tmp;
    auto recipe = recipeWith({type});
    Builder b(recipe, tmp.path.string(), Level::Error);
    ASSERT_TRUE(b.setupWorkDir());
    auto st = b.executeStage(recipe->stages[0], 0);
    ASSERT_FALSE(st) << type;
    EXPECT_NE(st.error().message().find("not usable as a directory name"), std::string::npos);
    // Unlike an unknown type, a refused one must not leave a directory behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "stages"), fs::directory_iterator{}), 0) << type;
    EXPECT_FALSE(fs::exists(tmp.path / "escape"));
  }
}

TEST(BuilderStages, DirectoryNamesArePadded) {
  TempDir tmp;
  // 101 stages, so that index 100 exists: two digits are the least, not the most, and 0, 10 and
  // 100 become 00, 10 and 100.
  std::vector<std::string> types(101, "u");
  auto recipe = recipeWith(types);
  Builder b(recipe, tmp.path.string(), Level::Error);
  ASSERT_TRUE(b.setupWorkDir());
  // Each call fails because the type is unknown, but only after it has made the directory, which
  // is what counts here.
  for (size_t i : {size_t{0}, size_t{10}, size_t{100}}) EXPECT_FALSE(b.executeStage(recipe->stages[i], i));
  for (auto name : {"00-u", "10-u", "100-u"}) EXPECT_TRUE(fs::is_directory(tmp.path / "stages" / name)) << name;
}

TEST(BuilderMarker, ExactBytesAndFailure) {
  TempDir tmp;
  ASSERT_TRUE(oak::builder::writeMarker(tmp.path.string(), "qemu-completed", "qemu stage completed"));
  EXPECT_EQ(*oak::base::readFile((tmp.path / "qemu-completed").string()), "qemu stage completed");
  // The parent directory is missing, and writeMarker does not make it.
  auto st = oak::builder::writeMarker((tmp.path / "missing").string(), "m", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to create placeholder: open ", 0), 0u);
}

TEST(BuilderCleanup, RemovesOnlyBelowTmp) {
  auto recipe = recipeWith({"x"});
  TempDir tmp;
  fs::create_directories(tmp.path / "w/stages");
  auto removed = Builder(recipe, (tmp.path / "w").string(), Level::Error).cleanup();
  // The result has two layers: an error if the clean-up failed, else whether the directory was
  // removed. Keeping a path is therefore a success that holds false.
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(tmp.path / "w"));

  // Paths that only look like they are below /tmp/ are left alone, and said to be kept.
  for (std::string dir : {"/tmp", "/tmp/", "/tmp/.", "/var/tmp/x", "/tmp/../etc", "relative/dir"}) {
    auto kept = Builder(recipe, dir, Level::Error).cleanup();
    ASSERT_TRUE(kept) << dir;
    EXPECT_FALSE(*kept) << dir;
  }
  // "/tmp/../etc" begins with /tmp/ as text but is /etc, so a plain comparison of prefixes would
  // have deleted it.
  EXPECT_TRUE(fs::exists("/tmp"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}
