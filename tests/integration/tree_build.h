#pragma once
// Fixtures for tests that unpack a base image through the real binary: a sandbox
// whose fake container runtime exports a tar of a small tree made in it, and, for
// stage tests, a build of the given stages followed by a stop stage (so the disk
// image step never runs) with helpers to read what the stages did.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/privilege.h"
#include "base/run_host.h"
#include "base/runner.h"
#include "fakehost.h"

namespace oak::base {
// How gtest names a TreeBuild test's mode: "sudo" or "userns".
inline void PrintTo(PrivilegeMode mode, std::ostream* os) { *os << privilegeName(mode); }
}  // namespace oak::base

namespace oak::testing {

// Sets (or, for an empty value, unsets) a variable of the test process for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) saved_ = was;
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The inspect answer for a plain amd64 Linux image.
inline constexpr std::string_view kLinuxInspect = R"([{"Os":"linux","Architecture":"amd64","Size":1}])";

// Answers of a container runtime that has the base image: inspect prints
// `inspectJson`, export writes the sandbox's image.tar.
inline std::string exportingRuntime(std::string_view inspectJson = kLinuxInspect) {
  return R"(case $1 in
  inspect) echo ')" + std::string(inspectJson) + R"(';;
  export) cat "$FAKE_HOST_DIR/image.tar";;
esac)";
}

// The stop stage of the tool's test build: it fails at once and touches nothing, and
// ends a cached prefix. What its failure says.
inline constexpr std::string_view kStopStage = "  - type: org.millrace.test.stop\n";
inline constexpr std::string_view kStopped = "(org.millrace.test.stop) failed: the build stops here";

// A sandbox with fake sudo and podman; the runtime exports the tree in img(),
// as packImage() last packed it.
class ImageSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the base image is unpacked as root";
    host_.install({"sudo", "podman"});
    host_.respond("podman", exportingRuntime());
    std::filesystem::create_directories(img());
  }

  // Nothing may ever reach the proxy probe's candidates from a test: curl is
  // always this fake, which records the call and fails like an unreachable host.
  void failingCurl() {
    host_.install({"curl"});
    host_.respond("curl", "exit 7");
  }

  static int sh(const std::string& script) { return std::system(("set -e; " + script).c_str()); }

  // The image's tree.
  std::string img() const { return host_.path("img"); }
  // Packs img() into the image.tar the runtime exports, owners kept as numbers.
  void packImage() const {
    ASSERT_EQ(sh("tar --numeric-owner -cf " + host_.path("image.tar") + " -C " + img() + " ."), 0);
  }
  std::string rootfs() const { return host_.workDir() + "/rootfs"; }

  // The call line of a program of the image as the sandbox runs it ("sudo bwrap ... -- REST"),
  // in the environment the fixture gives (LANG=C.UTF-8, the proxy of `build`): the
  // runner's own vector, so the fixture never restates it.
  enum class Net { NotNeeded, Needed };
  std::string sandboxed(const std::string& rest, Net net = Net::NotNeeded,
                        const std::string& proxy = "http://127.0.0.1:3142") const {
    const base::SandboxEnvironment env{.lang = "C.UTF-8", .aptProxy = proxy, .sourceDateEpoch = ""};
    const base::Command c = base::sandbox(base::PrivilegedSeam(), env, rootfs(), {rest},
                                          net == Net::Needed ? base::Network::Needed : base::Network::NotNeeded);
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    return line;
  }
  // The program's own vector of a sandboxed sudo call (after "--"); empty for any other call.
  static std::vector<std::string> inSandbox(const Call& c) {
    if (c.program != "sudo" || c.args.empty() || c.args[0] != "bwrap") return {};
    for (size_t i = 1; i < c.args.size(); ++i)
      if (c.args[i] == "--") return {c.args.begin() + static_cast<long>(i) + 1, c.args.end()};
    return {};
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Where the link at `path` points; empty when it is not a link.
  static std::string linkTarget(const std::string& path) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(path, ec);
    return ec ? "" : t.string();
  }
  static bool has(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  }

  FakeHost host_;
};

// Whole builds down to the disk image: the fake disk tools installed, losetup
// attaching kLoop and grub-install making boot/grub as the real one does.
class ImageBuild : public ImageSandbox {
 protected:
  static constexpr const char* kLoop = "/dev/loop7";

  void SetUp() override {
    ImageSandbox::SetUp();
    if (IsSkipped()) return;
    host_.install({"losetup", "parted", "mkfs.ext4", "mount", "umount", "partx", "grub-install", "qemu-img",
                   "grub-mkimage", "mkfs.vfat", "mmd", "mcopy"});
    attachAs(kLoop);
    answerMount();
    host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
    host_.installReal("grub-editenv");  // the loop-less path's grubenv
  }

  // No overlay of the tree can be mounted here: the builds take the loop path, which
  // these tests pin (the overlay's own vectors are DiskImage's). `snippet` answers the rest.
  void answerMount(const std::string& snippet = "exit 0") {
    host_.respond("mount", "[ \"$2\" = overlay ] && exit 32\n" + snippet);
  }

  void attachAs(const std::string& device) {
    host_.respond("losetup", "[ \"$1\" = --find ] && echo " + device + "; exit 0");
  }
};

// Builds of a few stages on the tree in img(), which each build packs first, once in
// each privilege mode (the test's parameter). A privileged call reads "sudo ARGV" in
// either mode: in userns mode the fixture checks that it joins the build's one
// namespace and drops that prefix, so one expectation serves both.
class TreeBuild : public ImageSandbox, public ::testing::WithParamInterface<base::PrivilegeMode> {
 protected:
  static constexpr const char* kProxy = "http://127.0.0.1:3142";

  void SetUp() override {
    ImageSandbox::SetUp();
    if (IsSkipped()) return;
    failingCurl();
    if (userns()) {
      host_.install({"newuidmap", "newgidmap", "getsubids", "unshare", "nsenter"});
      host_.respond("getsubids", R"([ "$1" = -g ] && shift; echo "0: $1 100000 65536")");
    }
  }

  bool userns() const { return GetParam() == base::PrivilegeMode::UserNamespace; }
  // The mode's word, as errors name it: "sudo" or "userns".
  std::string mode() const { return std::string(base::privilegeName(GetParam())); }
  // "build" of `recipeFile` into the fixture's work directory, in the test's mode.
  std::vector<std::string> buildArgs(const std::string& recipeFile) const {
    return {"build", "--privilege", mode(), "--work-dir", host_.workDir(),
            recipeFile};
  }

  // The recorded calls, a privileged one as "sudo ARGV" in either mode.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::string target;  // the namespace holder of the build the record holds
    for (Call c : host_.calls()) {
      if (userns() && c.program == "sudo") {
        ADD_FAILURE() << "sudo in userns mode: " << c.line();
      } else if (userns() && c.program == "nsenter") {
        // "nsenter --target PID --user -- ARGV", as the privileged seam makes it in userns mode.
        const size_t at = 4;
        if (c.args.size() <= at || c.args[0] != "--target" || c.args[2] != "--user" || c.args[3] != "--") {
          ADD_FAILURE() << "not the build's namespace: " << c.line();
        } else {
          if (target.empty()) target = c.args[1];
          EXPECT_EQ(c.args[1], target) << "every privileged call joins one namespace: " << c.line();
          c.program = "sudo";
          c.args.erase(c.args.begin(), c.args.begin() + static_cast<long>(at));
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<Call> calls(const std::string& program) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.program == program) out.push_back(std::move(c));
    return out;
  }

  // "stages/NN-TYPE" of the work directory.
  std::string stageDir(size_t index, const std::string& type) const {
    return host_.workDir() + "/stages/" + (index < 10 ? "0" : "") + std::to_string(index) + "-" + type;
  }

  // Builds the stages given (YAML list items) plus kStopStage, from a fresh
  // work directory and an empty call record, with `env` added to the environment.
  RunResult build(const std::string& stages, RunAs as = RunAs::Self,
                  const std::map<std::string, std::string>& env = {{"APT_CACHER_NG_URL", kProxy}}) {
    packImage();
    host_.writeFile("recipe.yml", "name: stage-test\nbase-image: oak-test/base:1\nstages:\n" + stages +
                                      std::string(kStopStage) + "output:\n  formats: [raw]\n");
    stages_ = countOf(stages, "- type:");
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    // The ordinary user owns its work directory, as it would under /tmp.
    if (as == RunAs::OrdinaryUser) sh("mkdir " + host_.workDir() + " && chown \"${OAK_TEST_USER:-oaktest}\" " + host_.workDir());
    return host_.run(buildArgs("recipe.yml"), env, as);
  }

  // The build got through every stage under test and stopped at the stop stage.
  void expectStagesPassed(const RunResult& r) const {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("stage " + std::to_string(stages_ + 1) + " " + std::string(kStopped)), std::string::npos)
        << r.err;
  }

  // The calls of `program` after the extraction (which ends with the chmod of var/tmp).
  std::vector<Call> stageCalls(const std::string& program = "sudo") const {
    std::vector<Call> all = calls(), out;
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
  std::vector<std::string> stageLines(const std::string& program = "sudo") const { return lines(stageCalls(program)); }

  size_t stages_ = 0;
};

// The parameter's name in a test's name: TreeBuild tests run as .../sudo and .../userns.
inline std::string modeName(const ::testing::TestParamInfo<base::PrivilegeMode>& info) {
  return std::string(base::privilegeName(info.param));
}

// Runs every test of a TreeBuild fixture in both privilege modes.
#define OAK_TREE_BUILD_IN_BOTH_MODES(Fixture)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Privilege, Fixture,                                                                 \
                           ::testing::Values(::oak::base::PrivilegeMode::Sudo,                                 \
                                             ::oak::base::PrivilegeMode::UserNamespace),                       \
                           ::oak::testing::modeName)

}  // namespace oak::testing
