// The fixture itself: fakes record argv and stdin, answers apply, sudo runs file tools for real.
#include <gtest/gtest.h>

#include "fakehost.h"

using oak::testing::FakeHost;

TEST(FakeHostFixture, RecordsCallsAndAppliesAnswers) {
  FakeHost host;
  host.install({"sudo", "losetup"});
  host.respond("losetup", "echo /dev/loop7");
  // The tool's own unknown-stage run is not needed here: drive the fakes through sh.
  host.writeFile("t.sh", "sudo losetup --find --show img\nprintf 'x y' | sudo tee out.txt >/dev/null\n");
  std::string cmd = "cd " + host.dir() + " && FAKE_HOST_DIR=" + host.dir() + " PATH=" + host.path("bin") +
                    ":/usr/bin:/bin bash t.sh > t.out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(oak::testing::readText(host.path("t.out")), "/dev/loop7\n");
  EXPECT_EQ(oak::testing::readText(host.path("out.txt")), "x y");
  auto calls = host.calls("sudo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line(), "sudo losetup --find --show img");
  EXPECT_EQ(calls[1].stdinData, "x y");
}

TEST(FakeHostFixture, RefusesARealCurl) {
  FakeHost host;
  EXPECT_THROW(host.installReal("curl"), std::logic_error);
}
