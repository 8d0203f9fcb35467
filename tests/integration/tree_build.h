#pragma once
// Fixture for stage tests against the real binary: a fake container runtime whose
// export is a tar of a small tree made in the sandbox, a build of the given stages
// followed by an unknown stop stage (so the disk image step never runs), and
// helpers to read what the stages did.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakehost.h"

namespace oak::testing {

class TreeBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tree is unpacked as root";
    host_.install({"sudo", "podman", "curl"});
    host_.respond("podman", R"(case $1 in
  inspect) echo '[{"Os":"linux","Architecture":"amd64","Size":1}]';;
  export) cat "$FAKE_HOST_DIR/image.tar";;
esac)");
    host_.respond("curl", "exit 7");
    std::filesystem::create_directories(img());
  }

  static int sh(const std::string& script) { return std::system(("set -e; " + script).c_str()); }

  // The image's tree, packed by build().
  std::string img() const { return host_.path("img"); }
  std::string rootfs() const { return host_.workDir() + "/rootfs"; }
  // "stages/NN-TYPE" of the work directory.
  std::string stageDir(size_t index, const std::string& type) const {
    return host_.workDir() + "/stages/" + (index < 10 ? "0" : "") + std::to_string(index) + "-" + type;
  }

  // Builds the stages given (YAML list items) plus the stop stage, from a fresh
  // work directory and an empty call record.
  RunResult build(const std::string& stages, RunAs as = RunAs::Self) {
    EXPECT_EQ(sh("tar --numeric-owner -cf " + host_.path("image.tar") + " -C " + img() + " ."), 0);
    host_.writeFile("recipe.yml", "name: stage-test\nbase-image: oak-test/base:1\nstages:\n" + stages +
                                      "  - type: org.millrace.test.stop\noutput:\n  formats: [raw]\n");
    stages_ = countOf(stages, "- type:");
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    // The ordinary user owns its work directory, as it would under /tmp.
    if (as == RunAs::OrdinaryUser) sh("mkdir " + host_.workDir() + " && chown \"${OAK_TEST_USER:-oaktest}\" " + host_.workDir());
    return host_.run({"build", "--work-dir", host_.workDir(), "recipe.yml"},
                     {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}}, as);
  }

  // The build got through every stage under test and stopped at the stop stage.
  void expectStagesPassed(const RunResult& r) const {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("stage " + std::to_string(stages_ + 1) +
                         " (org.millrace.test.stop) failed: unknown stage type: org.millrace.test.stop"),
              std::string::npos)
        << r.err;
  }

  // The calls of `program` after the extraction (which ends with the chmod of var/tmp).
  std::vector<Call> stageCalls(const std::string& program = "sudo") const {
    std::vector<Call> all = host_.calls(), out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& c = all[i];
      if (c.program == "sudo" && c.args.size() == 4 && c.args[0] == "chmod" && c.args[1] == "-R" &&
          c.args[3].ends_with("/var/tmp"))
        start = i + 1;
    }
    for (size_t i = start; i < all.size(); ++i)
      if (all[i].program == program) out.push_back(all[i]);
    return out;
  }
  std::vector<std::string> stageLines(const std::string& program = "sudo") const {
    std::vector<std::string> out;
    for (const auto& c : stageCalls(program)) out.push_back(c.line());
    return out;
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static bool has(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  }

  FakeHost host_;
  size_t stages_ = 0;
};

}  // namespace oak::testing
