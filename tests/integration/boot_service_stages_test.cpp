// The bootupd and bootc stages: exact file bytes, option reading, the privileged
// and tree-confined writes (for an ordinary user too), failures and markers.
#include <filesystem>

#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::readText;
using oak::testing::RunAs;

namespace {

// Expected unit texts are spelled out byte for byte, because the tests compare whole files. Any
// change to a unit the stages write, even a blank line, has to be repeated here.
const std::string kService =
    "[Unit]\nDescription=Bootupd Update Management Service\nAfter=network.target ostree-boot.service bootc.service\n"
    "Wants=ostree-boot.service bootc.service\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"
    "ExecStart=/usr/bin/bootupd status\nExecStart=/usr/bin/bootupd check-update\nStandardOutput=journal\n"
    "StandardError=journal\n\n[Install]\nWantedBy=multi-user.target\n";
const std::string kTimer =
    "[Unit]\nDescription=Bootupd Auto-Update Timer\nAfter=network.target\n\n[Timer]\nOnBootSec=5min\n"
    "OnUnitActiveSec=1h\nRandomizedDelaySec=300\n\n[Install]\nWantedBy=timers.target\n";
const std::string kBootcService =
    "[Unit]\nDescription=Bootc Boot Management Service\nAfter=network.target ostree-boot.service\n"
    "Wants=ostree-boot.service\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/usr/bin/bootc status\n"
    "ExecStart=/usr/bin/bootc apply\nStandardOutput=journal\nStandardError=journal\n\n[Install]\n"
    "WantedBy=multi-user.target\n";

// The three arguments go in unquoted, and autoUpdate is a string because the file holds the word
// true or false. The ostree block is fixed text that does not vary with the arguments.
std::string bootupdConf(const std::string& method, const std::string& source, const std::string& autoUpdate) {
  return "# Bootupd configuration for oakrune\nupdate_method: " + method + "\ndeployment_source: " + source +
         "\nauto_update: " + autoUpdate +
         "\nostree:\n  enabled: true\n  repository: /ostree/repo\n  branch: main\n  deployment_type: atomic\n";
}

// An empty args still leaves the space after the colon, so the default line is "kernel_args: "
// with a trailing blank. Trimming it here would break the byte comparison.
std::string bootcConf(const std::string& type, const std::string& method, const std::string& args) {
  return "# Bootc configuration for oakrune\ndeployment_type: " + type + "\nboot_method: " + method +
         "\nkernel_args: " + args + "\nostree:\n  enabled: true\n  deployment_source: ostree\n";
}

class BootServiceStages : public oak::testing::TreeBuild {
 protected:
  // Takes a path relative to /etc, without a leading slash, and points into the tree after the
  // stages ran. Files that the image should bring along are put under img() before the build
  // instead.
  std::string etc(const std::string& rel) const { return rootfs() + "/etc/" + rel; }
};
OAK_TREE_BUILD_IN_BOTH_MODES(BootServiceStages);

TEST_P(BootServiceStages, FixedUnitTextsHaveTheirSizes) {
  // Checks the expected texts themselves, apart from any build: a slip while editing a literal
  // shows up here as a wrong size, not just as a mismatch with a written file.
  EXPECT_EQ(kService.size(), 349u);
  EXPECT_EQ(kTimer.size(), 166u);
  EXPECT_EQ(kBootcService.size(), 306u);
}

TEST_P(BootServiceStages, DefaultsWriteConfigsAndUnitsAsRoot) {
  auto r = build("  - type: org.millrace.debian.bootupd\n  - type: org.millrace.debian.bootc\n");
  expectStagesPassed(r);
  EXPECT_EQ(readText(etc("bootupd/bootupd.conf")), bootupdConf("atomic", "ostree", "false"));
  EXPECT_EQ(readText(etc("systemd/system/bootupd.service")), kService);
  // No timer is expected because auto_update defaults to false, and the timer unit goes with that
  // option being true.
  EXPECT_FALSE(fs::exists(etc("systemd/system/bootupd.timer")));
  EXPECT_EQ(readText(etc("bootc/config.yaml")), bootcConf("atomic", "ostree", ""));
  EXPECT_EQ(readText(etc("systemd/system/bootc.service")), kBootcService);
  for (const char* f : {"bootupd/bootupd.conf", "systemd/system/bootupd.service", "bootc/config.yaml",
                        "systemd/system/bootc.service"})
    EXPECT_EQ(modeOf(etc(f)), 0644u) << f;
  for (const char* d : {"bootupd", "systemd/system", "bootc"}) EXPECT_EQ(modeOf(etc(d)), 0755u) << d;

  // stageDir counts stages from 0 while the error messages count from 1, so the directory with
  // index 0 belongs to what a failure would call "stage 1".
  EXPECT_EQ(readText(stageDir(0, "org.millrace.debian.bootupd") + "/bootupd-completed"), "bootupd stage completed");
  EXPECT_EQ(readText(stageDir(1, "org.millrace.debian.bootc") + "/bootc-completed"), "bootc stage completed");
  for (const char* line :
       {"Bootupd configuration: config=/etc/bootupd/config.yaml, update=atomic, source=ostree, auto_update=false",
        "Bootupd configuration written", "Bootupd systemd service written",
        "Bootc configuration: config=/etc/bootc/config.yaml, deployment=atomic, boot=ostree, kernel_args=",
        "Bootc configuration written", "Bootc systemd service written"})
    EXPECT_TRUE(has(r.err, line)) << line;
  EXPECT_FALSE(has(r.err, "timer written"));

  // Every directory and file goes in through the privileged primitives, in the step order.
  const std::string w = host_.workDir();
  auto lines = stageLines();
  std::vector<std::string> firsts;
  // rfind with position 0 is a prefix test. Other commands the stages run are dropped, so the list
  // below fixes the order of directory creations and copies and nothing else.
  for (const auto& l : lines)
    if (l.rfind("sudo mkdir", 0) == 0 || l.rfind("sudo cp", 0) == 0) firsts.push_back(l);
  // Comparing the whole vector catches an extra, missing or reordered call. The systemd/system
  // directory appears twice because each stage makes it for itself. Each temporary file sits in
  // the work directory under temp_ plus the target's name, for example temp_config.yaml for
  // bootc/config.yaml.
  EXPECT_EQ(firsts, (std::vector<std::string>{
                        "sudo mkdir -p -m 755 " + etc("bootupd"),
                        "sudo cp " + w + "/temp_bootupd.conf " + etc("bootupd/bootupd.conf"),
                        "sudo mkdir -p -m 755 " + etc("systemd/system"),
                        "sudo cp " + w + "/temp_bootupd.service " + etc("systemd/system/bootupd.service"),
                        "sudo mkdir -p -m 755 " + etc("bootc"),
                        "sudo cp " + w + "/temp_config.yaml " + etc("bootc/config.yaml"),
                        "sudo mkdir -p -m 755 " + etc("systemd/system"),
                        "sudo cp " + w + "/temp_bootc.service " + etc("systemd/system/bootc.service"),
                    }));
}

TEST_P(BootServiceStages, OptionsAreReadByKindAndASecondRunReplaces) {
  // Three stages in one build: the third has the same type as the first and works on the tree the
  // first one left. Its empty update_method, null auto_update and absent deployment_source should
  // all end as defaults.
  auto r = build(R"(  - type: org.millrace.debian.bootupd
    options:
      config_file: /etc/elsewhere.yaml
      update_method: rolling
      deployment_source: image
      auto_update: true
  - type: org.millrace.debian.bootc
    options:
      deployment_type: staged
      boot_method: grub
      kernel_args: quiet splash
  - type: org.millrace.debian.bootupd
    options:
      update_method: ""
      auto_update:
)");
  expectStagesPassed(r);
  EXPECT_TRUE(has(r.err, "Bootupd configuration: config=/etc/elsewhere.yaml, update=rolling, source=image, "
                         "auto_update=true"));
  EXPECT_TRUE(has(r.err, "Bootupd auto-update timer written"));
  EXPECT_EQ(readText(etc("systemd/system/bootupd.timer")), kTimer) << "written by the first run, left by the second";
  EXPECT_FALSE(fs::exists(etc("elsewhere.yaml"))) << "config_file only shows in the log";
  EXPECT_EQ(readText(etc("bootupd/bootupd.conf")), bootupdConf("atomic", "ostree", "false"))
      << "the second run replaces the first; an empty text and null take the defaults";
  // The log covers both bootupd stages, so a count of one shows that the second did not write the
  // timer again; the file found above is the first one's.
  EXPECT_EQ(oak::testing::countOf(r.err, "Bootupd auto-update timer written"), 1u);
  EXPECT_EQ(readText(etc("bootc/config.yaml")), bootcConf("staged", "grub", "quiet splash"));

  // The text "true" is no boolean: refused before anything runs.
  r = build("  - type: org.millrace.debian.bootupd\n    options:\n      auto_update: \"true\"\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "  stage 1 (org.millrace.debian.bootupd): option auto_update: expected a boolean (true or "
                         "false), got a text\n"))
      << r.err;
  EXPECT_TRUE(host_.calls("podman").empty());
}

TEST_P(BootServiceStages, AFileTheImageHadKeepsItsMode) {
  fs::create_directories(img() + "/etc/systemd/system");
  host_.writeFile("img/etc/systemd/system/bootc.service", "old unit\n");
  // 0600 differs from the 0644 of a new file, so the check below can tell a kept mode from a
  // freshly set one.
  fs::permissions(img() + "/etc/systemd/system/bootc.service", fs::perms(0600));
  auto r = build("  - type: org.millrace.debian.bootc\n");
  expectStagesPassed(r);
  EXPECT_EQ(readText(etc("systemd/system/bootc.service")), kBootcService);
  EXPECT_EQ(modeOf(etc("systemd/system/bootc.service")), 0600u);
  EXPECT_EQ(modeOf(etc("bootc/config.yaml")), 0644u) << "a new file gets 0644";
}

TEST_P(BootServiceStages, OrdinaryUserWritesIntoTheRootOwnedTree) {
  if (!oak::testing::FakeHost::canRunAsOrdinaryUser()) GTEST_SKIP() << "no ordinary test user";
  auto r = build("  - type: org.millrace.debian.bootupd\n    options:\n      auto_update: true\n"
                 "  - type: org.millrace.debian.bootc\n",
                 RunAs::OrdinaryUser);
  expectStagesPassed(r);
  EXPECT_EQ(readText(etc("bootupd/bootupd.conf")), bootupdConf("atomic", "ostree", "true"));
  EXPECT_EQ(readText(etc("systemd/system/bootupd.timer")), kTimer);
  EXPECT_EQ(readText(etc("systemd/system/bootc.service")), kBootcService);
  struct stat st{};
  // This has to be an ASSERT: st starts zeroed, so after a failed stat the owner check below would
  // compare 0 with 0 and pass.
  ASSERT_EQ(::stat(etc("bootc/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "written as root";
}

TEST_P(BootServiceStages, FailuresAndLinksOutOfTheTree) {
  // etc/bootc is a link to a host directory: the writes land inside the tree instead.
  const std::string outside = host_.path("outside");
  // The link target is an absolute host path. Followed by the host it leads out of the tree;
  // resolved with the tree as root, it leads to the same path below rootfs().
  ASSERT_EQ(sh("mkdir -p " + outside + " " + img() + "/etc && ln -s " + outside + " " + img() + "/etc/bootc"), 0);
  auto r = build("  - type: org.millrace.debian.bootc\n");
  expectStagesPassed(r);
  EXPECT_TRUE(fs::is_empty(outside));
  // outside begins with a slash, so plain joining gives the confined place: with outside as
  // /t/outside, the file is rootfs() + "/t/outside/config.yaml".
  EXPECT_EQ(readText(rootfs() + outside + "/config.yaml"), bootcConf("atomic", "ostree", ""));

  // etc/systemd is a file: the unit directory cannot be made.
  ASSERT_EQ(sh("echo x > " + img() + "/etc/systemd"), 0);
  // The config file is written before the unit directory is made, so this stage gets halfway: the
  // config exists, the directory step fails, and the completion marker is not reached.
  r = build("  - type: org.millrace.debian.bootupd\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.bootupd) failed: failed to create systemd directory: "
                         "failed to create directory with " + mode() + ": exit status 1"))
      << r.err;
  EXPECT_TRUE(fs::exists(etc("bootupd/bootupd.conf"))) << "what was written before stays";
  EXPECT_FALSE(fs::exists(stageDir(0, "org.millrace.debian.bootupd") + "/bootupd-completed"));

  // etc/systemd is still a file from the step above, but the config copy comes before the unit
  // directory in the bootc stage. The failing cp is therefore met first, and the error names the
  // config.
  host_.respond("cp", "exit 1");
  r = build("  - type: org.millrace.debian.bootc\n");
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.bootc) failed: failed to write bootc config: "
                         "failed to copy file with " + mode() + ": exit status 1"))
      << r.err;
}

}  // namespace
