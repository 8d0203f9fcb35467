// Path cleaning, confinement of recipe text, and link resolution inside a tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.h"
#include "base/runner.h"

namespace fs = std::filesystem;
using namespace oak::base;

TEST(Paths, CleanAndJoin) {
  EXPECT_EQ(cleanPath("/tmp/../etc"), "/etc");
  // The empty and "." parts vanish, ".." cancels "b", and the trailing slash goes, leaving a/c. A
  // leading ".." in a relative path has nothing to cancel and stays.
  EXPECT_EQ(cleanPath("a//b/./../c/"), "a/c");
  EXPECT_EQ(cleanPath("../x"), "../x");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(dirName("/a/b.txt"), "/a");
  for (auto bad : {"", ".", "..", "a/b", "/x"}) EXPECT_FALSE(isSafeFileName(bad)) << bad;
  // Dots are refused only when they make up the whole name, so "a..b" passes.
  for (auto good : {"minimal", "my image", "a..b", ".hidden"}) EXPECT_TRUE(isSafeFileName(good)) << good;
}

TEST(Paths, JoinConfinedNeverClimbsOut) {
  EXPECT_EQ(*joinConfined("/w", "repo"), "/w/repo");
  EXPECT_EQ(*joinConfined("/w", "/etc/x"), "/w/etc/x");
  // A ".." is allowed while the depth stays at or above the base. Here it goes 1, 0, 1; in
  // "a/../../x" below it goes 1, 0, -1, which is an error.
  EXPECT_EQ(*joinConfined("/w", "a/../b"), "/w/b");
  EXPECT_EQ(*joinConfined("/w", ""), "/w");
  for (auto bad : {"..", "../x", "a/../../x", "/../x"}) EXPECT_FALSE(joinConfined("/w", bad).has_value()) << bad;
}

TEST(Paths, ResolveInTreeFollowsLinksInsideTheTree) {
  fs::path root = fs::path(::testing::TempDir()) / "oak-tree";
  // A tree left by an aborted run would make create_symlink throw because the links exist.
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  fs::create_directories(root / "usr/share/zoneinfo");
  fs::create_symlink("/host/secret", root / "etc/abs");           // absolute: means <root>/host/secret
  fs::create_symlink("../../../../../outside", root / "etc/rel");  // climbs: stops at the tree's top
  fs::create_symlink("/usr/share", root / "etc/share");           // a linked directory in the middle
  fs::create_symlink("loop2", root / "etc/loop1");
  fs::create_symlink("loop1", root / "etc/loop2");
  std::string r = root.string();
  // The target need not exist: only the links on the way are resolved.
  EXPECT_EQ(*resolveInTree(PrivilegedSeam(), r, "/etc/abs"), r + "/host/secret");
  EXPECT_EQ(*resolveInTree(PrivilegedSeam(), r, "etc/rel"), r + "/outside");
  EXPECT_EQ(*resolveInTree(PrivilegedSeam(), r, "/etc/share/zoneinfo/UTC"), r + "/usr/share/zoneinfo/UTC");
  EXPECT_EQ(*resolveInTree(PrivilegedSeam(), r, "/etc/abs", FinalLink::Keep), r + "/etc/abs");
  EXPECT_EQ(*resolveInTree(PrivilegedSeam(), r, "/../../etc/missing"), r + "/etc/missing");
  // The two links name each other, so resolution must give up with an error instead of following
  // them forever.
  EXPECT_FALSE(resolveInTree(PrivilegedSeam(), r, "/etc/loop1").has_value());
  fs::remove_all(root);
}
