// Recipe file names for the list command, and the copy of the image to the output path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "cli/commands.h"
#include "cli/copy_file.h"

using oak::cli::copyFile;
using oak::cli::isRecipeFile;

// The match is case-sensitive and looks at the end of the whole name, so a directory called
// "x.yml" does not make "x.yml/readme" a recipe. A bare ".yml" counts, although std::filesystem
// reports no extension for such a name.
TEST(CliRecipeFile, ExtensionIsExactlyYmlOrYaml) {
  struct {
    const char* name;
    bool recipe;
  } cases[] = {
      {"a.yml", true},        {"c.yaml", true},     {"dir/d.yml", true}, {".yml", true},
      {"a.YML", false},       {"a.Yaml", false},    {"b.yml.bak", false}, {"yml", false},
      {"a.txt", false},       {"ayml", false},      {"x.yml/readme", false}, {"dir.yml/b", false},
      {"archive.tar.yaml", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRecipeFile(c.name), c.recipe) << c.name;
}

// Gives each test a fresh directory of its own and removes it afterwards with all it holds. The
// template is a writable array because mkdtemp puts the final name into it.
class CliCopyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oak-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CliCopyFile, CopiesAllBytesAndTruncatesTheTarget) {
  std::string data(300000, '\0');
  // 7 and 256 have no common factor, so the pattern runs through all 256 byte values, zero
  // included, before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string src = dir_ + "/src.img", dst = dir_ + "/dst.img";
  ASSERT_TRUE(oak::base::writeFile(src, data));
  // The old target is 200000 bytes longer than the source. Were it only written over from the
  // start, its tail of 'x' would remain and the comparison would fail.
  ASSERT_TRUE(oak::base::writeFile(dst, std::string(500000, 'x')));
  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(*oak::base::readFile(dst), data);
}

TEST_F(CliCopyFile, SparseImageStaysSparseAndSameFileIsLeftIntact) {
  std::string src = dir_ + "/sparse.img", dst = dir_ + "/copy.img";
  {
    std::ofstream out(src, std::ios::binary);
    out << "head";
    // Seeking past the end leaves a gap that is never written. The size becomes 64 MiB + 4 bytes,
    // though only the two short words hold data.
    out.seekp(64 << 20);
    out << "tail";
  }
  ASSERT_TRUE(copyFile(src, dst));
  struct stat info{};
  ASSERT_EQ(::stat(dst.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, (64 << 20) + 4);
  // st_blocks counts units of 512 bytes, so this measures the space really taken, not the length:
  // less than 8 MiB for a file of 64 MiB.
  EXPECT_LT(info.st_blocks * 512, 8 << 20);  // holes stay holes
  EXPECT_EQ(*oak::base::readFile(dst), *oak::base::readFile(src));
  // --output naming the image itself must not empty it.
  ASSERT_TRUE(copyFile(src, src));
  ASSERT_EQ(::stat(src.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, (64 << 20) + 4);
}

TEST_F(CliCopyFile, NewFileGetsMode0666LessUmask) {
  std::string src = dir_ + "/src.img", dst = dir_ + "/new.img";
  ASSERT_TRUE(oak::base::writeFile(src, "img"));
  // The umask belongs to the whole process, so it is set to a known value and put back before an
  // assertion can leave the test. The expected mode is 0666 & ~022 = 0644.
  mode_t old = ::umask(022);
  auto st = copyFile(src, dst);
  ::umask(old);
  ASSERT_TRUE(st);
  struct stat info{};
  ASSERT_EQ(::stat(dst.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(CliCopyFile, ErrorsAreTheSystemsOwnUnwrapped) {
  std::string src = dir_ + "/src.img";
  ASSERT_TRUE(oak::base::writeFile(src, "img"));

  auto missingSrc = copyFile(dir_ + "/none.img", dir_ + "/out.img");
  ASSERT_FALSE(missingSrc);
  // The message has the failed call, the path as it was given and the system's reason in lower
  // case, with nothing put in front.
  EXPECT_EQ(missingSrc.error().message(), "open " + dir_ + "/none.img: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.img"));  // nothing made when the source is missing

  auto noParent = copyFile(src, dir_ + "/no/such/out.img");
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().message(), "open " + dir_ + "/no/such/out.img: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/no"));  // the parent is not created

  auto fromDir = copyFile(dir_, dir_ + "/out.img");
  ASSERT_FALSE(fromDir);
  // A directory can be opened for reading, so the failure shows only at the read. As a target,
  // further down, it already fails at the open.
  EXPECT_EQ(fromDir.error().message(), "read " + dir_ + ": is a directory");

  auto intoDir = copyFile(src, dir_);
  ASSERT_FALSE(intoDir);
  EXPECT_EQ(intoDir.error().message(), "open " + dir_ + ": is a directory");
}

// The copy goes through a temporary file beside the target: a copy that fails
// midway (here: the file size limit) leaves the old file as it was and no
// temporary file; a good copy replaces the file and keeps its mode.
TEST_F(CliCopyFile, OutputIsReplacedAtomically) {
  const std::string src = dir_ + "/src.img", dst = dir_ + "/out.img";
  {
    std::ofstream big(src, std::ios::binary);
    big << std::string(4 << 20, 'x');
  }
  // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so the last check
  // can tell a kept mode from a fresh one.
  ASSERT_TRUE(oak::base::writeFile(dst, "old image\n", 0640));

  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore{}, old{};
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit small = saved;
  // With 1 MiB allowed and 4 MiB to copy, the failure comes after part of the data is written.
  // Only the soft limit is lowered, since a process without privileges could not raise the hard
  // one again.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal handler are restored before the first assertion on the result. A
  // failed ASSERT returns at once and would leave both in force for the tests that follow.
  auto failed = copyFile(src, dst);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(failed);
  // The error names the target the caller asked for, not the temporary file.
  EXPECT_NE(failed.error().message().find(dst + ": file too large"), std::string::npos) << failed.error().message();
  EXPECT_EQ(*oak::base::readFile(dst), "old image\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.img", "src.img"})) << "no temporary file left";

  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(std::filesystem::file_size(dst), 4u << 20);
  struct stat info{};
  ASSERT_EQ(::stat(dst.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
}
