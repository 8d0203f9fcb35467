// Reading the password of a console login from a file or standard input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/password_input.h"

using namespace oak;
namespace fs = std::filesystem;

class PasswordInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "oak-password-input";
    // The directory has a fixed name, so files left by a run that broke off are removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(PasswordInput, FirstLineOnlyAndNothingAConsoleWouldActOn) {
  // A lone newline is a valid, empty password, while a file without a single byte is an error. The
  // literal with \x15 is split in two because "b" would otherwise be read as a further hex digit.
  struct {
    std::string content;
    std::string expected;  // or the error after "... on FILE "
    bool ok;
  } cases[] = {
      {"pw one\nsecond line\n", "pw one", true},
      {"dos\r\n", "dos", true},
      {"no newline", "no newline", true},
      {"\n", "", true},
      {"", "no password on FILE (its first line is read)", false},
      {"a\x15" "b\n", "the password on FILE has a control character, which a console cannot take", false},
      {std::string(cli::kMaxPasswordBytes + 1, 'x') + "\n", "the password on FILE is longer than 1024 bytes", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = file("pw" + std::to_string(n++), c.content);
    auto r = cli::readPasswordFile(path);
    std::string expected = c.expected;
    // The path is known only at run time, so the word FILE in the expected message stands for it.
    if (auto pos = expected.find("FILE"); pos != std::string::npos) expected.replace(pos, 4, path);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().message(), expected);
    }
  }
  EXPECT_EQ(cli::readPasswordFile(dir_ + "/none").error().message(), "open " + dir_ + "/none: no such file or directory");

  // From a pipe, what follows the first line stays unread for whoever reads next.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // 11 bytes are 7 for "secret" and its newline plus 4 for "rest". A pipe cannot be rewound, so a
  // reader that fetched a whole block would lose those last 4.
  ASSERT_EQ(::write(p[1], "secret\nrest", 11), 11);
  ::close(p[1]);
  auto r = cli::readPasswordLine(p[0], "standard input", "Password: ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "secret");
  // The array starts out zeroed, so the 4 bytes read into it end as a proper C string.
  char rest[8] = {};
  EXPECT_EQ(::read(p[0], rest, sizeof rest), 4);
  EXPECT_STREQ(rest, "rest");
  ::close(p[0]);
}
