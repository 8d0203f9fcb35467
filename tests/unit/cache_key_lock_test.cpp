// The claim a build takes on a stage's cache key: one holder at a time, and no lock
// file left once the claims are gone.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/logger.h"
#include "base/temp_dir.h"
#include "cache/key_lock.h"

namespace {

using oak::cache::KeyLock;

TEST(KeyLock, OneHolderAtATimeAndNoFileLeftBehind) {
  auto dir = oak::base::TempDir::create("oak-key-lock-test");
  ASSERT_TRUE(dir) << dir.error().message();
  const oak::base::Logger logger(oak::base::Level::Error);
  const std::string locks = dir->path() + "/locks";

  std::optional<KeyLock> first(*KeyLock::acquire(dir->path(), "k1", logger, "stage 1"));
  EXPECT_TRUE(std::filesystem::exists(locks + "/k1.lock"));

  // A second claim (another open of the file, as another build makes) waits while the
  // first holds the key, and gets it once the first goes.
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto claim = KeyLock::acquire(dir->path(), "k1", logger, "stage 1");
    got = claim.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(got) << "the second claim did not wait";
  first.reset();
  second.join();
  EXPECT_TRUE(got);

  // Moving a claim keeps it; replacing one lets the old key go.
  std::optional<KeyLock> claim(*KeyLock::acquire(dir->path(), "k2", logger, "stage 2"));
  KeyLock moved = std::move(*claim);
  claim.reset();
  EXPECT_TRUE(std::filesystem::exists(locks + "/k2.lock"));
  moved = *KeyLock::acquire(dir->path(), "k3", logger, "stage 3");
  EXPECT_FALSE(std::filesystem::exists(locks + "/k2.lock"));
  EXPECT_EQ(moved.key(), "k3");
  { KeyLock gone = std::move(moved); }
  EXPECT_TRUE(std::filesystem::is_empty(locks));
}

}  // namespace
