// The image kept for the stage cache is copied while its files are hashed and kept
// only once the receipt has their digests, each file still the one copied.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/owners.h"
#include "builder/image_receipt.h"

namespace fs = std::filesystem;
using namespace oak::builder;

namespace {

constexpr off_t kSize = 16 << 20;

class KeptImage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oak-receipt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/out");
    fs::create_directories(dir_ + "/cache");
    raw_ = dir_ + "/out/box.img";
    // Data at the start, the rest a hole, as a raw image mostly is.
    oak::base::Fd fd(::open(raw_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), "boot", 4, 0), 4);
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    ASSERT_TRUE(writeImageReceipt(raw_, kInputs, {{.format = "raw", .path = raw_, .bytes = kSize}}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What is left in the cache's folder besides the kept directory: nothing, as a rule.
  size_t strays() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/cache")) n += e.path() != fs::path(kept());
    return n;
  }
  std::string kept() const { return dir_ + "/cache/kept"; }

  static constexpr const char* kInputs = "inputs";
  static constexpr const char* kDigest = "5ea1";
  std::string dir_, raw_;
};

TEST_F(KeptImage, CopiedBeforeItsDigestsAndKeptOnlyWhileEachFileIsTheOneCopied) {
  // Without its digest a copy is never kept.
  auto early = copyForKeeping(kept(), raw_, kInputs);
  ASSERT_TRUE(early && *early) << (early ? "" : early.error().message());
  auto refused = finishKeeping(std::move(**early), kept(), raw_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no digest recorded for " + raw_);
  EXPECT_FALSE(fs::exists(kept()));
  EXPECT_EQ(strays(), 0u);

  // Copied, then the digest recorded: kept, sparse, with the digest and a fingerprint.
  auto copies = copyForKeeping(kept(), raw_, kInputs);
  ASSERT_TRUE(copies && *copies);
  ASSERT_TRUE(recordDigests(raw_, {{raw_, kDigest}}, {}));
  auto done = finishKeeping(std::move(**copies), kept(), raw_);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(*done);
  const auto inventory = nlohmann::json::parse(*oak::base::readFile(kept() + "/record.json"));
  EXPECT_EQ(inventory.at("inputs"), kInputs);
  EXPECT_EQ(inventory.at("files").at(0).at("path"), kept() + "/box.img");
  EXPECT_EQ(inventory.at("files").at(0).at("sha256"), kDigest);
  EXPECT_EQ(inventory.at("files").at(0).at("xxh128").get<std::string>().size(), 32u);
  EXPECT_EQ(oak::base::readFile(kept() + "/box.img")->substr(0, 4), "boot");
  struct stat st{};
  ASSERT_EQ(::stat((kept() + "/box.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy stays sparse";
  EXPECT_EQ(strays(), 0u);

  // These very files are kept already: nothing is copied.
  auto again = copyForKeeping(kept(), raw_, kInputs);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A file written after its copy was made (and its digest taken) is not what the copy holds.
  fs::remove_all(kept());
  auto stale = copyForKeeping(kept(), raw_, kInputs);
  ASSERT_TRUE(stale && *stale);
  {
    // Past the file system clock's tick, so the change time moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    oak::base::Fd fd(::open(raw_.c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), "BOOT", 4, 0), 4);
  }
  auto changed = finishKeeping(std::move(**stale), kept(), raw_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), raw_ + " changed since it was recorded");
  EXPECT_FALSE(fs::exists(kept()));
  EXPECT_EQ(strays(), 0u) << "the copy goes with it";

  // Other inputs: nothing copied.
  auto other = copyForKeeping(kept(), raw_, "other inputs");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the image record names other inputs");
}

}  // namespace
