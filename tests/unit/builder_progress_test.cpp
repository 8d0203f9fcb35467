// The live status line: drawn in place (cursor back at the line's start), redrawn
// each second with the time of the current step, cleared at the end; nothing at
// all when disabled.
#include <gtest/gtest.h>

#include <thread>

#include "builder/progress.h"

using oak::builder::LiveStatus;

TEST(BuilderLiveStatus, RedrawsInPlaceAndClears) {
  ::testing::internal::CaptureStderr();
  {
    LiveStatus status(true);
    status.show("[1/2] apt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    status.show("[2/2] kernel");
    status.clear();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("\033[K[1/2] apt  0 s\r")) << err;
  EXPECT_NE(err.find("\033[K[1/2] apt  1 s\r"), std::string::npos) << err;
  EXPECT_NE(err.find("\033[K[2/2] kernel  0 s\r"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\r\033[K")) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << "never a line of its own";

  ::testing::internal::CaptureStderr();
  {
    LiveStatus off(false);
    off.show("[1/1] x");
    off.clear();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
