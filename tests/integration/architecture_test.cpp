// Builds for arm64 against a fake runtime: the interpreter check before anything is
// pulled (its set-up text for each way binfmt_misc falls short), the pull asking for
// the recipe's platform, the refusal of a base image of another architecture, and
// the kernel stage's arm64 defaults.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::Call;
using oak::testing::RunResult;

namespace {

constexpr std::string_view kArm64Inspect = R"([{"Os":"linux","Architecture":"arm64","Size":1,"Digest":"sha256:a"}])";

class Arm64Build : public oak::testing::TreeBuild {
 protected:
  void SetUp() override {
    TreeBuild::SetUp();
    if (IsSkipped()) return;
    host_.install({"apt-get"});
    // The sandbox's mount points are real directories of the tree.
    ASSERT_EQ(sh("mkdir -p " + img() + "/etc " + img() + "/proc " + img() + "/dev && echo 'nameserver 127.0.0.1' > " +
                 img() + "/etc/resolv.conf"),
              0);
    registerInterpreter("enabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: POF\noffset 0\n");
  }

  // binfmt_misc as the kernel shows it, mounted, with `entry` as the aarch64 interpreter
  // (none when empty).
  void registerInterpreter(const std::string& entry) {
    fs::remove_all(binfmt());
    host_.writeFile("binfmt/register", "");
    if (!entry.empty()) host_.writeFile("binfmt/qemu-aarch64", entry);
  }
  std::string binfmt() const { return host_.path("binfmt"); }

  RunResult buildFor(const std::string& arch, const std::string& stages = "") {
    packImage();
    host_.writeFile("recipe.yml", "name: arm\nbase-image: oak-test/base:1\n" +
                                      (arch.empty() ? std::string() : "architecture: " + arch + "\n") + "stages:\n" +
                                      stages + std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n");
    stages_ = oak::testing::countOf(stages, "- type:");
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    return host_.run(buildArgs("recipe.yml"),
                     {{"APT_CACHER_NG_URL", kProxy}, {"OAKRUNE_BINFMT_MISC", binfmt()}});
  }
};
OAK_TREE_BUILD_IN_BOTH_MODES(Arm64Build);

TEST_P(Arm64Build, WithoutAUsableInterpreterTheBuildStopsBeforePullingAndSaysHowToSetItUp) {
  struct Case {
    const char* name;
    bool mounted;
    std::string entry;
    std::string why;
  };
  const std::string dir = binfmt();
  const Case cases[] = {
      {"not mounted", false, "", "binfmt_misc is not mounted on " + dir},
      {"not registered", true, "", "no qemu-aarch64 interpreter is registered"},
      {"disabled", true, "disabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: POF\n",
       "qemu-aarch64 is disabled"},
      // Without F the kernel opens the interpreter by its path inside the sandbox, where it is not.
      {"without F", true, "enabled\ninterpreter /usr/bin/qemu-aarch64-static\nflags: PO\n",
       "qemu-aarch64 is registered without the F flag (flags: PO), so it cannot run inside the sandbox; "
       "remove it first (echo -1 > " + dir + "/qemu-aarch64)"},
  };
  const std::string setUp =
      "; to set it up, as root: install the package qemu-user-static; mount binfmt_misc (mount -t binfmt_misc "
      "binfmt_misc " + dir + "); register the interpreter from /usr/lib/binfmt.d/qemu-aarch64.conf (sed -n "
      "'s/^\\(:qemu-aarch64:.*\\)$/\\1/p' /usr/lib/binfmt.d/qemu-aarch64.conf > " + dir + "/register), or with "
      "binfmt-support: update-binfmts --enable qemu-aarch64";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registerInterpreter(c.entry);
    if (!c.mounted) fs::remove(dir + "/register");
    auto r = buildFor("arm64");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: build failed: failed to extract base container: cannot run arm64 programs on this " +
                         std::string("x86_64 host: ") + c.why + setUp + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(host_.calls("podman").empty()) << host_.callLog();
  }
  // An amd64 build on this host needs no interpreter at all.
  registerInterpreter("");
  fs::remove(dir + "/register");
  auto r = buildFor("");
  expectStagesPassed(r);
}

TEST_P(Arm64Build, PullAsksForThePlatformAndAnImageOfAnotherArchitectureIsRefused) {
  // The runtime answers with an amd64 image: refused, naming both.
  auto r = buildFor("arm64");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to extract base container: base image oak-test/base:1 is for amd64, but the recipe "
                       "builds for arm64 (set architecture: amd64, or use an arm64 image)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines(host_.calls("podman")),
            (std::vector<std::string>{"podman pull --arch arm64 oak-test/base:1", "podman inspect oak-test/base:1"}));
  EXPECT_FALSE(fs::exists(rootfs() + "/etc")) << "nothing is unpacked";

  // And the other way round; a recipe without the key pulls as it always did.
  host_.respond("podman", oak::testing::exportingRuntime(kArm64Inspect));
  r = buildFor("");
  EXPECT_NE(r.err.find("base image oak-test/base:1 is for arm64, but the recipe builds for amd64 (set architecture: "
                       "arm64, or use an amd64 image)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines(host_.calls("podman"))[0], "podman pull oak-test/base:1");
  r = buildFor("amd64");
  EXPECT_EQ(lines(host_.calls("podman"))[0], "podman pull --arch amd64 oak-test/base:1");

  // docker names the platform its own way.
  host_.install({"docker"});
  host_.respond("docker", oak::testing::exportingRuntime(kArm64Inspect));
  fs::remove(host_.path("bin/podman"));
  r = buildFor("arm64");
  expectStagesPassed(r);
  EXPECT_EQ(lines(host_.calls("docker"))[0], "docker pull --platform linux/arm64 oak-test/base:1");
}

TEST_P(Arm64Build, KernelStageDefaultsToTheArm64KernelItsGrubAndTheArm64Console) {
  host_.respond("podman", oak::testing::exportingRuntime(kArm64Inspect));
  ASSERT_EQ(sh("mkdir -p " + img() + "/boot && echo k > " + img() + "/boot/vmlinuz-6.12.117+deb13-arm64"), 0);
  auto r = buildFor("arm64", "  - type: org.millrace.debian.kernel\n");
  expectStagesPassed(r);
  EXPECT_NE(r.out.find("🧩 Architecture: arm64\n"), std::string::npos) << r.out;
  std::vector<std::string> installs;
  for (const auto& c : stageCalls())
    if (auto argv = inSandbox(c); !argv.empty() && argv[0] == "env") installs.push_back(oak::base::join(argv, " "));
  // One install, so the one initramfs made after it has what GRUB's packages bring.
  EXPECT_EQ(installs, (std::vector<std::string>{"env INITRD=No apt-get install -y --no-install-recommends "
                                                "linux-image-arm64 grub-efi-arm64-bin"}));
  EXPECT_EQ(oak::testing::readText(rootfs() + "/boot/cmdline.txt"), "root=/dev/sda1 rw console=ttyAMA0");
}

}  // namespace
