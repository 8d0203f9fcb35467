// The kernel stage against fake host programs: the install vector, the walk for
// kernel images (order, links not followed, duplicates), the copies and writes as
// root, the one initramfs per kernel and its warnings, the package archive left as
// empty as it was found, and links that point out of the tree.
#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::readText;
using oak::testing::RunAs;

namespace {

constexpr const char* kType = "org.millrace.debian.kernel";
// The package's own initramfs hook is held back during the install.
constexpr const char* kInstall = "env INITRD=No apt-get install -y --no-install-recommends ";

class KernelStage : public oak::testing::TreeBuild {
 protected:
  // A skip inside the base SetUp returns from that function alone, so this one has to ask
  // IsSkipped before it touches the tree.
  void SetUp() override {
    TreeBuild::SetUp();
    if (IsSkipped()) return;
    host_.install({"apt-get"});
    ASSERT_EQ(sh("mkdir -p " + img() + "/etc && echo 'nameserver 127.0.0.1' > " + img() + "/etc/resolv.conf"), 0);
  }
  std::string boot() const { return rootfs() + "/boot"; }
  // Builds the expected log line of one kernel copy. The destination keeps just the file name, so
  // "lib/modules/6.1/kernel/bzImage" is expected at boot/bzImage; two sources with the same name
  // therefore share one destination.
  std::string cp(const std::string& from) const {
    return "sudo cp " + rootfs() + "/" + from + " " + boot() + "/" + fs::path(from).filename().string();
  }
};
OAK_TREE_BUILD_IN_BOTH_MODES(KernelStage);

TEST_P(KernelStage, DefaultsInstallCopyInWalkOrderAndWriteBootFiles) {
  ASSERT_EQ(sh("cd " + img() +
               " && mkdir -p boot lib/modules/6.1/kernel usr/lib/modules/6.1 usr/lib/modules/7.0 other"
               " && echo b > boot/vmlinuz-6.1 && echo i > boot/Image-x && echo c > boot/config-6.1"
               " && echo z > lib/modules/6.1/kernel/bzImage && echo one > lib/modules/6.1/vmlinuz-same"
               " && echo two > usr/lib/modules/7.0/vmlinuz-same && echo k > other/vmlinuz-outside"
               // Links are examined as links: one to a directory holding a kernel is not
               // walked into, one whose own name matches is taken as a file.
               " && ln -s ../../../../other usr/lib/modules/6.1/linked && ln -s ../../../../other/vmlinuz-outside "
               "usr/lib/modules/6.1/vmlinuz-link"),
            0);
  auto r = build("  - type: org.millrace.debian.kernel\n");
  expectStagesPassed(r);

  EXPECT_EQ(stageLines(), (std::vector<std::string>{
                              sandboxed(kInstall + std::string("linux-image-amd64"), Net::Needed),
                              // The archive held no downloaded package before: it holds none after.
                              sandboxed("apt-get clean", Net::Needed),
                              cp("lib/modules/6.1/kernel/bzImage"),
                              cp("lib/modules/6.1/vmlinuz-same"),
                              "sudo cp " + rootfs() + "/other/vmlinuz-outside " + boot() + "/vmlinuz-link",
                              cp("usr/lib/modules/7.0/vmlinuz-same"),
                              "sudo cp " + host_.workDir() + "/temp_cmdline.txt " + boot() + "/cmdline.txt",
                              "sudo cp " + host_.workDir() + "/temp_kernel.conf " + boot() + "/kernel.conf",
                          }));
  // A file already in boot is its own destination: not copied, and no warning about it.
  EXPECT_EQ(oak::testing::countOf(r.err, "Failed to copy kernel file"), 0u) << r.err;
  EXPECT_EQ(readText(boot() + "/vmlinuz-6.1"), "b\n");
  EXPECT_TRUE(has(r.err, "Copied kernel file: " + rootfs() + "/usr/lib/modules/6.1/vmlinuz-link -> " + boot() +
                             "/vmlinuz-link"));
  EXPECT_EQ(readText(boot() + "/vmlinuz-same"), "two\n") << "the one found later is left";
  EXPECT_EQ(readText(boot() + "/vmlinuz-link"), "k\n");

  const std::string config =
      "# Kernel configuration for oakrune\nKERNEL_PACKAGE=linux-image-amd64\nKERNEL_VERSION=\nINITRAMFS=false\n"
      "KERNEL_ARGS=\"root=/dev/sda1 rw console=ttyS0\"\n";
  EXPECT_EQ(readText(boot() + "/cmdline.txt"), "root=/dev/sda1 rw console=ttyS0");
  EXPECT_EQ(readText(boot() + "/kernel.conf"), config);
  EXPECT_FALSE(has(r.out, "Kernel configuration for oakrune")) << "file contents stay off standard output";
  EXPECT_TRUE(has(r.err, "Wrote file: " + boot() + "/kernel.conf"));
  EXPECT_EQ(readText(stageDir(0, kType) + "/kernel-completed"), "kernel stage completed");
  EXPECT_TRUE(has(r.err, "Kernel installation stage completed successfully"));
  EXPECT_FALSE(has(r.err, "Initramfs")) << "no rebuild asked for";
  EXPECT_TRUE(host_.calls("update-initramfs").empty());
}

// Kernels live in boot/ (read whole) and modules/VERSION or one level below it; the
// module files further down are never read, so thousands of them cost nothing.
TEST_P(KernelStage, SearchStopsTwoLevelsBelowTheModuleDirectories) {
  ASSERT_EQ(sh("cd " + img() +
               " && mkdir -p boot/efi/deep lib/modules/6.1/kernel/drivers/net usr/lib/modules/6.1/kernel/fs"
               " && echo e > boot/efi/deep/vmlinuz-efi && echo a > usr/lib/modules/6.1/vmlinuz-6.1"
               " && echo b > usr/lib/modules/6.1/kernel/Image-k && echo c > lib/modules/6.1/kernel/drivers/vmlinuz-deep"
               " && for d in $(seq 1 40); do mkdir -p usr/lib/modules/6.1/kernel/fs/m$d;"
               " for f in $(seq 1 100); do : > usr/lib/modules/6.1/kernel/fs/m$d/vmlinuz-mod$f.ko; done; done"),
            0);
  auto r = build("  - type: org.millrace.debian.kernel\n");
  expectStagesPassed(r);
  std::vector<std::string> copies;
  for (const auto& line : stageLines())
    if (line.starts_with("sudo cp " + rootfs()) && !line.ends_with(".txt") && !line.ends_with(".conf"))
      copies.push_back(line);
  EXPECT_EQ(copies, (std::vector<std::string>{cp("boot/efi/deep/vmlinuz-efi"), cp("usr/lib/modules/6.1/kernel/Image-k"),
                                              cp("usr/lib/modules/6.1/vmlinuz-6.1")}));
}

TEST_P(KernelStage, OptionsAndTheInitramfsRebuild) {
  ASSERT_EQ(sh("mkdir -p " + img() + "/boot && echo k > " + img() + "/boot/vmlinuz-1"), 0);
  struct Case {
    std::string name;
    std::string options;
    bool tool;                      // update-initramfs in the tree
    std::string tool_answer;        // its answer inside the tree
    std::vector<std::string> rebuild;  // expected args of the sandboxed program, empty for none
    std::string log;                // expected in the log
    std::string conf;               // expected kernel.conf lines 2-5
  };
  const std::vector<Case> cases = {
      {"package kept whole, rebuild with version",
       "      kernel_package: linux-image-cloud-amd64 extra\n      initramfs: true\n      kernel_version: 6.1.0-9\n"
       "      kernel_args: quiet splash\n",
       true, "", {"update-initramfs", "-u", "-k", "6.1.0-9"},
       "Initramfs generated successfully",
       "KERNEL_PACKAGE=linux-image-cloud-amd64 extra\nKERNEL_VERSION=6.1.0-9\nINITRAMFS=true\nKERNEL_ARGS=\"quiet splash\"\n"},
      {"no version: each kernel in boot without a current one, a failure is a warning",
       "      initramfs: true\n      kernel_package: \"\"\n      kernel_args: \"\"\n", true, "exit 1",
       {"update-initramfs", "-u", "-k", "1"},
       "Failed to generate initramfs: failed to generate initramfs: exit status 1",
       "KERNEL_PACKAGE=linux-image-amd64\nKERNEL_VERSION=\nINITRAMFS=true\nKERNEL_ARGS=\"root=/dev/sda1 rw console=ttyS0\"\n"},
      {"tool missing in the tree: skipped", "      initramfs: true\n", false, "", {},
       "update-initramfs not available, skipping initramfs generation",
       "KERNEL_PACKAGE=linux-image-amd64\nKERNEL_VERSION=\nINITRAMFS=true\nKERNEL_ARGS=\"root=/dev/sda1 rw console=ttyS0\"\n"},
      {"null is no request", "      initramfs:\n", true, "", {}, "",
       "KERNEL_PACKAGE=linux-image-amd64\nKERNEL_VERSION=\nINITRAMFS=false\nKERNEL_ARGS=\"root=/dev/sda1 rw console=ttyS0\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host_.path("responses/update-initramfs"));
    // On the build host it does not count: the program runs inside the tree.
    host_.install({"update-initramfs"});
    ASSERT_EQ(sh("rm -f " + img() + "/usr/sbin/update-initramfs" +
                 (c.tool ? " && mkdir -p " + img() + "/usr/sbin && touch " + img() + "/usr/sbin/update-initramfs" : "")),
              0);
    if (!c.tool_answer.empty()) host_.respond("update-initramfs", c.tool_answer);
    auto r = build("  - type: org.millrace.debian.kernel\n    options:\n" + c.options);
    expectStagesPassed(r);

    std::vector<std::string> rebuilds;
    for (const auto& call : stageCalls())
      if (auto argv = inSandbox(call); !argv.empty() && argv[0] == "update-initramfs") {
        EXPECT_EQ(call.line(), sandboxed(oak::base::join(argv, " ")));
        rebuilds = argv;
      }
    EXPECT_EQ(rebuilds, c.rebuild);
    EXPECT_TRUE(stageCalls("update-initramfs").empty()) << "the tool runs inside the tree, not on the host";
    if (!c.log.empty()) {
      EXPECT_TRUE(has(r.err, c.log)) << r.err;
    }
    // Twice after a rebuild that worked (the generation's line and the stage's),
    // never after a skip or a failure.
    size_t done = oak::testing::countOf(r.err, "Initramfs generated successfully");
    EXPECT_EQ(done, !c.rebuild.empty() && c.tool_answer.empty() ? 2u : 0u);

    std::string pkg = c.conf.substr(15, c.conf.find('\n') - 15);
    EXPECT_EQ(stageLines()[0], sandboxed(kInstall + pkg, Net::Needed));
    EXPECT_EQ(inSandbox(stageCalls("sudo")[0]).size(), 7u) << "one package element";
    EXPECT_EQ(readText(rootfs() + "/boot/kernel.conf"), "# Kernel configuration for oakrune\n" + c.conf);
    std::string args = c.conf.substr(c.conf.find("KERNEL_ARGS=\"") + 13);
    EXPECT_EQ(readText(rootfs() + "/boot/cmdline.txt"), args.substr(0, args.size() - 2));
  }
}

// Which kernels get an initramfs: each one the install (re)configured, since its
// hook was held back, and with `initramfs` each one asked for whose initramfs is
// missing or older than the kernel's install; never one that is current.
TEST_P(KernelStage, OneInitramfsForEachKernelWithoutACurrentOne) {
  const std::string r = rootfs();
  // A kernel that came with the base image, installed (depmod) at the start of 2024.
  const std::string base = "mkdir -p lib/modules/6.1 boot && echo d > lib/modules/6.1/modules.dep"
                           " && echo k > boot/vmlinuz-6.1 && touch -d 2024-01-01 lib/modules/6.1/modules.dep";
  const std::string current = base + " && echo i > boot/initrd.img-6.1 && touch -d 2024-06-01 boot/initrd.img-6.1";
  const std::string older = base + " && echo i > boot/initrd.img-6.1 && touch -d 2023-06-01 boot/initrd.img-6.1";
  const std::string fresh = "mkdir -p " + r + "/lib/modules/6.12 && echo d > " + r +
                            "/lib/modules/6.12/modules.dep && echo k > " + r + "/boot/vmlinuz-6.12";
  const std::string reinstalled = "touch " + r + "/lib/modules/6.1/modules.dep";
  struct Case {
    std::string name;
    std::string image;    // run in the image's tree
    std::string install;  // what apt-get install does to the tree
    std::string options;
    std::vector<std::string> made;  // versions given to update-initramfs, in order
    std::string log;
  };
  const std::vector<Case> cases = {
      {"fresh kernel, no request: made once instead of by the hook", "mkdir -p boot", fresh, "", {"6.12"}, ""},
      {"fresh kernel, all asked for: still once", "mkdir -p boot", fresh,
       "      initramfs: true\n      kernel_version: all\n", {"6.12"}, ""},
      {"base kernel, current initramfs: left alone", current, "", "      initramfs: true\n", {},
       "Initramfs for kernel 6.1 is up to date"},
      {"base kernel, older initramfs", older, "", "      initramfs: true\n      kernel_version: \"6.1\"\n", {"6.1"}, ""},
      {"base kernel, missing initramfs", base, "", "      initramfs: true\n", {"6.1"}, ""},
      {"base kernel, missing initramfs, no request: as the image had it", base, "", "", {}, ""},
      {"base kernel current beside a fresh one", current, fresh, "      initramfs: true\n", {"6.12"},
       "Initramfs for kernel 6.1 is up to date"},
      {"base kernel reinstalled over its initramfs, no request", current, reinstalled, "", {"6.1"}, ""},
      {"another kernel asked for: only that one", current + " && mkdir -p lib/modules/7.0 && echo d > "
       "lib/modules/7.0/modules.dep && echo k > boot/vmlinuz-7.0", "", "      initramfs: true\n      kernel_version: \"7.0\"\n",
       {"7.0"}, ""},
      {"modules of a removed kernel are no kernel", current + " && mkdir -p lib/modules/5.10 && echo d > "
       "lib/modules/5.10/modules.dep", "", "      initramfs: true\n", {}, "Initramfs for kernel 6.1 is up to date"},
  };
  host_.install({"update-initramfs"});
  host_.respond("update-initramfs", "echo i > " + r + "/boot/initrd.img-$3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -rf " + img() + "/boot " + img() + "/lib && mkdir -p " + img() + "/usr/sbin && touch " + img() +
                 "/usr/sbin/update-initramfs && cd " + img() + " && " + c.image),
              0);
    host_.respond("apt-get", "if [ \"$1\" = install ]; then [ \"$INITRD\" = No ] || touch " + host_.path("hook-ran") +
                                 (c.install.empty() ? "" : "; " + c.install) + "; fi");
    auto res = build("  - type: org.millrace.debian.kernel\n" + (c.options.empty() ? "" : "    options:\n" + c.options));
    expectStagesPassed(res);
    EXPECT_FALSE(fs::exists(host_.path("hook-ran"))) << "the install ran with INITRD=No";

    std::vector<std::string> made;
    for (const auto& call : stageCalls())
      if (auto argv = inSandbox(call); !argv.empty() && argv[0] == "update-initramfs") {
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[1] + argv[2], "-u-k");
        made.push_back(argv[3]);
      }
    EXPECT_EQ(made, c.made) << res.err;
    if (!c.log.empty()) {
      EXPECT_TRUE(has(res.err, c.log)) << res.err;
    }
    // One line per generation, and the stage's own after them when it was asked.
    const bool asked = c.options.find("initramfs: true") != std::string::npos;
    EXPECT_EQ(oak::testing::countOf(res.err, "Initramfs generated successfully"),
              made.size() + (asked && !made.empty() ? 1 : 0));
    for (const auto& v : made) EXPECT_TRUE(fs::exists(r + "/boot/initrd.img-" + v)) << v;
  }
}

// The archive is left as the install found it: emptied when it held no downloaded
// package (an apt stage cleaned it), kept when it held some.
TEST_P(KernelStage, DownloadedPackagesRemovedWhenTheArchiveWasEmpty) {
  ASSERT_EQ(sh("mkdir -p " + img() + "/boot " + img() + "/var/cache/apt/archives/partial && echo k > " + img() +
               "/boot/vmlinuz-1"),
            0);
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "archive held a package" : "archive empty");
    ASSERT_EQ(sh(std::string(kept ? "echo x > " : "rm -f ") + img() + "/var/cache/apt/archives/old_1_all.deb"), 0);
    auto r = build("  - type: org.millrace.debian.kernel\n");
    expectStagesPassed(r);
    auto lines = stageLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], sandboxed(kInstall + std::string("linux-image-amd64"), Net::Needed));
    EXPECT_EQ(lines[1] == sandboxed("apt-get clean", Net::Needed), !kept) << lines[1];
    EXPECT_EQ(has(r.err, "Package cache cleaned successfully"), !kept);
  }
}

TEST_P(KernelStage, FailuresEndTheStageBeforeTheBootFiles) {
  ASSERT_EQ(sh("mkdir -p " + img() + "/boot " + img() + "/usr/lib/modules/6.1 && echo x > " + img() +
               "/usr/lib/modules/6.1/System.map"),
            0);
  const std::string head = "stage 1 (org.millrace.debian.kernel) failed: ";
  auto r = build("  - type: org.millrace.debian.kernel\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, head + "failed to find kernel files: no kernel files found in " + rootfs())) << r.err;
  EXPECT_FALSE(fs::exists(rootfs() + "/boot/cmdline.txt"));
  EXPECT_FALSE(fs::exists(rootfs() + "/boot/kernel.conf"));
  EXPECT_FALSE(fs::exists(stageDir(0, kType) + "/kernel-completed"));

  host_.respond("apt-get", "exit 100");
  r = build("  - type: org.millrace.debian.kernel\n");
  EXPECT_TRUE(has(r.err, head + "failed to install kernel package: failed to install packages: apt-get install "
                                "failed: exit status 100"))
      << r.err;

  fs::remove(host_.path("responses/apt-get"));
  ASSERT_EQ(sh("echo k > " + img() + "/boot/vmlinuz-1"), 0);
  host_.respond("cp", "case $1 in */temp_cmdline.txt) exit 1;; esac");
  r = build("  - type: org.millrace.debian.kernel\n");
  EXPECT_TRUE(has(r.err, head + "failed to create kernel command line: failed to write file " + rootfs() +
                             "/boot/cmdline.txt: failed to copy file with " + mode() + ": exit status 1"))
      << r.err;
  EXPECT_EQ(stageLines().back(), "sudo cp " + host_.workDir() + "/temp_cmdline.txt " + rootfs() + "/boot/cmdline.txt")
      << "kernel.conf is not tried";
}

TEST_P(KernelStage, LinksInTheTreeNeverLeadRootOutside) {
  // boot is a link to a host directory and a module file links to a host file:
  // both are taken with the tree as "/", so nothing outside is written or copied in.
  const std::string outside = host_.path("outside");
  ASSERT_EQ(sh("mkdir -p " + outside + " " + img() + "/usr/lib/modules/6.1 && echo secret > " + outside +
               "/secret && echo k > " + img() + "/usr/lib/modules/6.1/vmlinuz-6.1 && ln -s " + outside + " " +
               img() + "/boot && ln -s " + outside + "/secret " + img() + "/usr/lib/modules/6.1/vmlinuz-secret" +
               " && ln -s usr/lib " + img() + "/lib"),
            0);
  auto r = build("  - type: org.millrace.debian.kernel\n");
  expectStagesPassed(r);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
      << "nothing may land in the host directory beside its own file";
  const std::string inside = rootfs() + outside;
  EXPECT_EQ(readText(inside + "/vmlinuz-6.1"), "k\n");
  EXPECT_EQ(readText(inside + "/cmdline.txt"), "root=/dev/sda1 rw console=ttyS0");
  EXPECT_FALSE(fs::exists(inside + "/vmlinuz-secret")) << "the host file is not copied in";
  EXPECT_TRUE(has(r.err, "Failed to copy kernel file " + rootfs() + "/usr/lib/modules/6.1/vmlinuz-secret"));
  // lib is a link to usr/lib: the same file is found under both candidates and copied twice.
  for (const char* dir : {"/lib/modules/6.1/vmlinuz-6.1", "/usr/lib/modules/6.1/vmlinuz-6.1"})
    EXPECT_TRUE(has(r.err, "Copied kernel file: " + rootfs() + dir + " -> " + rootfs() + "/boot/vmlinuz-6.1")) << dir;
}

TEST_P(KernelStage, OrdinaryUserGetsBootCreatedWithPrivilege) {
  if (!oak::testing::FakeHost::canRunAsOrdinaryUser()) GTEST_SKIP() << "no ordinary test user";
  ASSERT_EQ(sh("mkdir -p " + img() + "/usr/lib/modules/6.1 && echo k > " + img() + "/usr/lib/modules/6.1/vmlinuz-6.1"),
            0);
  auto r = build("  - type: org.millrace.debian.kernel\n", RunAs::OrdinaryUser);
  expectStagesPassed(r);
  auto lines = stageLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sudo mkdir -p -m 755 " + rootfs() + "/boot"), lines.end());
  EXPECT_EQ(readText(rootfs() + "/boot/vmlinuz-6.1"), "k\n");
  EXPECT_EQ(readText(rootfs() + "/boot/cmdline.txt"), "root=/dev/sda1 rw console=ttyS0");
}

}  // namespace
