// The shell in a tree: the stages' own sandbox vector, the shell the tree has, the
// terminal type that may enter the clean environment, and the status passed on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/logger.h"
#include "base/temp_dir.h"
#include "system/tree_shell.h"

namespace fs = std::filesystem;
using oak::system::treeShellCommand;

namespace {

class TreeShell : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = oak::base::TempDir::create("oak-shell-test");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    root_ = dir_->path() + "/tree";
    for (const char* d : {"etc", "proc", "dev", "bin"}) fs::create_directories(root_ + "/" + d);
    std::ofstream(root_ + "/etc/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(root_ + "/bin/sh") << "";
    const char* term = std::getenv("TERM");
    savedTerm_ = term ? std::optional<std::string>(term) : std::nullopt;
  }
  void TearDown() override {
    if (savedTerm_) ::setenv("TERM", savedTerm_->c_str(), 1); else ::unsetenv("TERM");
  }
  std::string vector(const std::vector<std::string>& command = {}) {
    oak::stage::TreeWriter tree(seam_, root_, dir_->path(), logger_, sandbox_);
    auto made = treeShellCommand(tree, command);
    if (!made) return "error: " + made.error().message();
    EXPECT_EQ(made->stdinFd, 0) << "the tool's own standard input";
    return made->display();
  }

  std::optional<oak::base::TempDir> dir_;
  std::string root_;
  std::optional<std::string> savedTerm_;
  oak::base::Logger logger_{oak::base::Level::Error};
  oak::base::PrivilegedSeam seam_{};
  oak::base::SandboxEnvironment sandbox_{};
};

TEST_F(TreeShell, TheStagesSandboxWithTheTreesShell) {
  ::setenv("TERM", "xterm-256color", 1);
  const std::string sh = vector();
  // The very vector an apt stage gets: the tree as "/", with the host's resolver.
  EXPECT_TRUE(sh.starts_with("[sudo bwrap --bind " + root_ + " / --proc /proc --dev /dev --ro-bind /etc/resolv.conf "
                             "/etc/resolv.conf --unshare-pid"))
      << sh;
  EXPECT_TRUE(sh.ends_with(" -- env -C / TERM=xterm-256color /bin/sh]")) << sh;
  std::ofstream(root_ + "/bin/bash") << "";
  EXPECT_TRUE(vector().ends_with(" -- env -C / TERM=xterm-256color /bin/bash]")) << vector();
  // A terminal type that is no plain name stays out of the clean environment.
  for (const char* bad : {"xterm;rm -rf /", "", "a b"}) {
    ::setenv("TERM", bad, 1);
    EXPECT_TRUE(vector().ends_with(" -- env -C / /bin/bash]")) << bad << ": " << vector();
  }
  // One command instead of a shell, as given.
  EXPECT_TRUE(vector({"dpkg", "-l", "systemd-sysv"}).ends_with(" -- env -C / dpkg -l systemd-sysv]"));
  fs::remove(root_ + "/bin/bash");
  fs::remove(root_ + "/bin/sh");
  EXPECT_EQ(vector(), "error: the tree has neither /bin/bash nor /bin/sh");
}

TEST(TreeShellStatus, ExitStatusOfTheRunnersFailureText) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"exit status 1", 1}, {"exit status 130", 130}, {"exit status ", std::nullopt},
      {"exit status 7x", std::nullopt}, {"signal: killed", std::nullopt},
      {"exec: \"bwrap\": executable file not found in $PATH", std::nullopt}};
  for (const auto& [text, status] : cases) EXPECT_EQ(oak::system::exitStatusOf(oak::base::Error(text)), status) << text;
}

}  // namespace
