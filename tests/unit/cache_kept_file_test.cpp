// The copies of a kept image: sparse, and known by a fingerprint of their data and
// hole map that the copy out takes again from the bytes it writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/owners.h"
#include "cache/kept_file.h"

using oak::cache::copyFingerprinted;
using oak::cache::Fingerprinted;

namespace {

constexpr off_t kSize = (16 << 20) + 4;

class CacheKeptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oak-kept-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Data at both ends, a hole between them.
    oak::base::Fd fd(::open(path("made").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, kSize - 4), 4);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Copies `from` to the new file `to`; the fingerprint, or the error text.
  std::string copy(const std::string& from, const std::string& to, Fingerprinted of) const {
    oak::base::Fd in(::open(path(from).c_str(), O_RDONLY));
    oak::base::Fd out(::open(path(to).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!in.valid() || !out.valid()) return "cannot open";
    struct stat st{};
    ::fstat(in.get(), &st);
    auto made = copyFingerprinted(in.get(), out.get(), st.st_size, of, path(from), path(to));
    return made ? *made : made.error().message();
  }

  std::string dir_;
};

TEST_F(CacheKeptFile, TheCopyStaysSparseAndIsCheckedOnTheWayOut) {
  const std::string kept = copy("made", "kept", Fingerprinted::Copy);
  ASSERT_EQ(kept.size(), 32u) << kept;
  struct stat st{};
  ASSERT_EQ(::stat(path("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // holes stay holes
  EXPECT_EQ(copy("kept", "out", Fingerprinted::Source), kept);
  EXPECT_EQ(*oak::base::readFile(path("out")), *oak::base::readFile(path("made")));
  EXPECT_EQ(oak::base::dataSegments(oak::base::Fd(::open(path("out").c_str(), O_RDONLY)).get(), kSize),
            oak::base::dataSegments(oak::base::Fd(::open(path("made").c_str(), O_RDONLY)).get(), kSize));
}

// Each change of the kept copy shows in the fingerprint the copy out takes, the hole
// map alone too.
TEST_F(CacheKeptFile, AnyChangeOfDataOrHolesChangesTheFingerprint) {
  const std::string zeros(4096, '\0');
  struct {
    const char* name;
    std::function<int(int)> change;
  } cases[] = {
      {"a changed byte", [](int fd) { return ::pwrite(fd, "H", 1, 0) == 1 ? 0 : -1; }},
      {"a data block punched into a hole",
       [](int fd) { return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096); }},
      {"a hole written with zeros",
       [&](int fd) { return ::pwrite(fd, zeros.data(), zeros.size(), 8 << 20) == 4096 ? 0 : -1; }},
      {"a hole added at the end", [](int fd) { return ::ftruncate(fd, kSize + 4096); }},
  };
  const std::string kept = copy("made", "kept", Fingerprinted::Copy);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string changed = "changed-" + std::to_string(++n);
    ASSERT_EQ(copy("made", changed, Fingerprinted::Copy), kept);
    {
      oak::base::Fd fd(::open(path(changed).c_str(), O_RDWR));
      ASSERT_EQ(c.change(fd.get()), 0);
    }
    EXPECT_NE(copy(changed, changed + ".out", Fingerprinted::Source), kept);
  }
}

}  // namespace
