// Pieces of the work directory's hold that need no host program: the journal's
// file follows what is held, and losetup's listing gives the devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "builder/work_dir.h"

using oak::disk::parseLoopDevices;
using oak::builder::WorkDirectory;

// A device name is what stands before the first colon of a line, so the second colon in
// "/dev/loop3: []: (...)" changes nothing, and the names keep the listing's order.
TEST(BuilderWorkDir, LoopDevicesFromTheListing) {
  EXPECT_EQ(parseLoopDevices(""), std::vector<std::string>{});
  EXPECT_EQ(parseLoopDevices("/dev/loop3: []: (/tmp/w/output/a.img)\n/dev/loop12: [2049]:77 (/tmp/w/output/a.img)\n"),
            (std::vector<std::string>{"/dev/loop3", "/dev/loop12"}));
  // A line without a colon and one with nothing before it both add no device, not even an empty
  // name.
  EXPECT_EQ(parseLoopDevices("garbage without colon\n: empty name\n"), std::vector<std::string>{});
}

TEST(BuilderWorkDir, JournalFollowsWhatIsHeldAndASecondHoldIsRefused) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/oak-wd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/work";
  oak::base::Logger logger(oak::base::Level::Error);
  oak::base::PrivilegedSeam seam;
  {
    auto work = WorkDirectory::acquire(seam, dir, logger);
    ASSERT_TRUE(work) << work.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // 022 is the write bits of group and others: 0755 would pass, 0775 would not.
    EXPECT_EQ(st.st_mode & 022, 0u);

    // The refusal holds within one process too, so the pid named is this test's own.
    auto again = WorkDirectory::acquire(seam, dir, logger);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "work directory " + dir + " is in use by another build (pid " + std::to_string(::getpid()) + ")");

    const std::string journal = dir + "/.held";
    (*work)->held("loop", "/dev/loop3");
    (*work)->held("mount", dir + "/mount");
    EXPECT_EQ(*oak::base::readFile(journal),
              "pid " + std::to_string(::getpid()) + "\nloop /dev/loop3\nmount " + dir + "/mount\n");
    EXPECT_TRUE((*work)->holds("loop"));
    (*work)->released("loop", "/dev/loop3");
    EXPECT_FALSE((*work)->holds("loop"));
    (*work)->released("mount", dir + "/mount");
    EXPECT_FALSE(std::filesystem::exists(journal)) << "gone when nothing is held";
  }
  // Leaving the block destroyed the holder, and that alone frees the directory.
  EXPECT_TRUE(WorkDirectory::acquire(seam, dir, logger)) << "free once the holder is gone";
  std::filesystem::remove_all(tmpl);
}
