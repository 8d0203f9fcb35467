// The cloud-init stage against fake host programs: what it installs through the
// sandbox's apt-get, the configuration file and unit links it writes, the instance
// state it removes, and wrong options refused with the recipe's other problems.
#include <filesystem>

#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::readText;

namespace {

// Prepares a base image tree under img() and offers readers for the tree under rootfs() that a
// build leaves behind. The tests change the first before they build and inspect the second
// afterwards.
class CloudInit : public oak::testing::TreeBuild {
 protected:
  void SetUp() override {
    TreeBuild::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be tested here or
    // the rest would run without its setup.
    if (IsSkipped()) return;
    fs::create_directories(img() + "/usr/lib/systemd/system");
    fs::create_directories(img() + "/etc/systemd/system");
    for (const char* d : {"/tmp", "/var/tmp", "/proc", "/dev"}) fs::create_directories(img() + d);
    host_.writeFile("img/etc/resolv.conf", "nameserver 127.0.0.1\n");
    // The WantedBy line decides where the stage must put the unit's link: this one belongs in
    // multi-user.target.wants, the two cloud units below in cloud-init.target.wants.
    host_.writeFile("img/usr/lib/systemd/system/systemd-networkd.service", "[Install]\nWantedBy=multi-user.target\n");
    host_.writeFile("img/usr/lib/systemd/system/cloud-init-local.service", "[Install]\nWantedBy=cloud-init.target\n");
    host_.writeFile("img/usr/lib/systemd/system/cloud-final.service", "[Install]\nWantedBy=cloud-init.target\n");
  }
  // Reads the built tree, so it has meaning after a build.
  std::string config() const { return readText(rootfs() + "/etc/cloud/cloud.cfg.d/90-oakrune.cfg"); }
  std::string link(const std::string& inTree) const { return linkTarget(rootfs() + inTree); }
};
// A TEST_P body runs once for each parameter value it is instantiated with, so the expectations
// below must hold in both modes.
OAK_TREE_BUILD_IN_BOTH_MODES(CloudInit);

// A tree without cloud-init gets it, the ip it runs and systemd-repart from its own apt-get; a run
// of cloud-init left in the base image is removed inside the sandbox.
TEST_P(CloudInit, InstallsWritesTheConfigurationAndRemovesInstanceState) {
  // Leaves a state directory and a log from an earlier run in the base image, which gives the
  // stage a reason to run its rm command.
  fs::create_directories(img() + "/var/lib/cloud/instances/i-1");
  host_.writeFile("img/var/log/cloud-init.log", "old run\n");
  auto r = build(R"(  - type: org.millrace.debian.cloud_init
    options:
      datasources: [NoCloud, Ec2, NoCloud]
      default_user:
        name: debian
        groups: [adm, sudo]
        shell: /bin/bash
        sudo: "ALL=(ALL) NOPASSWD:ALL"
      ssh_pwauth: true
)");
  expectStagesPassed(r);
  // Keeps just the commands run through the sandbox, in the order they were issued.
  std::vector<std::string> sandboxLines;
  for (const auto& l : stageLines())
    if (has(l, "sudo bwrap ")) sandboxLines.push_back(l);
  // The order matters: package lists first, then the install, then the cleanup, and the removal of
  // old state last, so that anything the install itself creates there goes too. The apt-get calls
  // need the network; the rm runs without that setting.
  EXPECT_EQ(sandboxLines, (std::vector<std::string>{
                              sandboxed("apt-get update", Net::Needed),
                              sandboxed("apt-get install -y --no-install-recommends cloud-init iproute2 systemd-repart", Net::Needed),
                              sandboxed("apt-get clean", Net::Needed),
                              sandboxed("rm -rf -- /var/lib/cloud /var/log/cloud-init.log"),
                          }));
  // NoCloud was given twice and appears once, at its first place. The growpart, resize_rootfs and
  // network parts are written whatever the options say, and lock_passwd is added although the
  // recipe does not mention it.
  EXPECT_EQ(config(),
            "# Written by oakrune's cloud-init stage.\n"
            "datasource_list: [NoCloud, Ec2]\n"
            "ssh_pwauth: true\n"
            "manage_etc_hosts: localhost\n"
            "growpart:\n  mode: \"off\"\n"
            "resize_rootfs: false\n"
            "system_info:\n"
            "  default_user:\n"
            "    name: debian\n"
            "    groups: [adm, sudo]\n"
            "    shell: /bin/bash\n"
            "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n"
            "    lock_passwd: true\n"
            "  network:\n    renderers: [networkd]\n");
  EXPECT_EQ(modeOf(rootfs() + "/etc/cloud/cloud.cfg.d/90-oakrune.cfg"), 0644u);
  // The links are those that the units' own WantedBy lines ask for, and their targets are paths as
  // seen inside the tree, without the build directory in front.
  EXPECT_EQ(link("/etc/systemd/system/multi-user.target.wants/systemd-networkd.service"),
            "/usr/lib/systemd/system/systemd-networkd.service");
  EXPECT_EQ(link("/etc/systemd/system/cloud-init.target.wants/cloud-init-local.service"),
            "/usr/lib/systemd/system/cloud-init-local.service");
  EXPECT_EQ(link("/etc/systemd/system/cloud-init.target.wants/cloud-final.service"),
            "/usr/lib/systemd/system/cloud-final.service");
  // The stage directory is numbered from 0, while error messages call the same stage 1.
  EXPECT_EQ(readText(stageDir(0, "org.millrace.debian.cloud_init") + "/cloud-init-completed"),
            "cloud-init stage completed");
}

// With cloud-init, ip and systemd-repart in the tree nothing is installed; the defaults
// search the common platforms and keep password logins off.
TEST_P(CloudInit, PresentCloudInitIsKeptAndDefaultsApply) {
  // The stage looks for these files and does not run them: two of the three are empty, and that is
  // enough for it to install nothing.
  host_.writeFile("img/usr/bin/cloud-init", "#!/bin/sh\n");
  host_.writeFile("img/usr/bin/ip", "");
  host_.writeFile("img/usr/bin/systemd-repart", "");
  auto r = build("  - type: org.millrace.debian.cloud_init\n");
  expectStagesPassed(r);
  // This rules out the rm as well as apt-get: the tree holds no state from an earlier run, so
  // there is nothing to remove.
  for (const auto& l : stageLines()) EXPECT_FALSE(has(l, "sudo bwrap ")) << l;
  EXPECT_TRUE(has(r.err, "cloud-init is already in the tree")) << r.err;
  // Without a default_user option that part of system_info is left out, but the network part is
  // still written.
  EXPECT_EQ(config(),
            "# Written by oakrune's cloud-init stage.\n"
            "datasource_list: [NoCloud, ConfigDrive, OpenStack, Ec2, GCE, Azure]\n"
            "ssh_pwauth: false\n"
            "manage_etc_hosts: localhost\n"
            "growpart:\n  mode: \"off\"\n"
            "resize_rootfs: false\n"
            "system_info:\n"
            "  network:\n    renderers: [networkd]\n");
}

// output.grow_root without the cloud-init stage: after the last stage the build
// installs systemd-repart as that stage does; a tree that has it installs nothing.
TEST_P(CloudInit, GrowRootAloneInstallsSystemdRepartAfterTheLastStage) {
  // The round without the program has to come first, because the file added for the second round
  // stays in the base tree.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "systemd-repart in the tree" : "no systemd-repart");
    if (present) host_.writeFile("img/usr/bin/systemd-repart", "");
    // The build starts from the packed image, so it must be packed again after the tree has
    // changed.
    packImage();
    host_.writeFile("grow.yml", "name: grow\nbase-image: oak-test/base:1\nstages:\n"
                                "  - type: org.millrace.debian.timezone\noutput:\n  formats: [raw]\n  grow_root: true\n");
    // Clears the previous round's build and recorded calls; otherwise stageLines() would still
    // show the first round's apt-get lines in the second. The directory is made anew with mode 777
    // so that any user can record calls in it.
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    auto r = host_.run(buildArgs("grow.yml"), {{"APT_CACHER_NG_URL", kProxy}});
    // This message shows that the build got past its stages and on to the output; the exit code is
    // not checked.
    EXPECT_TRUE(has(r.err, "Creating final output image")) << r.err;
    std::vector<std::string> apt;
    // The timezone stage may use the sandbox for its own work, so the lines are narrowed to
    // apt-get calls.
    for (const auto& l : stageLines())
      if (has(l, "sudo bwrap ") && has(l, " apt-get ")) apt.push_back(l);
    if (present) {
      EXPECT_EQ(apt, std::vector<std::string>{});
      continue;
    }
    // The same three steps as in the cloud-init stage, but for one package.
    EXPECT_EQ(apt, (std::vector<std::string>{
                       sandboxed("apt-get update", Net::Needed),
                       sandboxed("apt-get install -y --no-install-recommends systemd-repart", Net::Needed),
                       sandboxed("apt-get clean", Net::Needed),
                   }));
  }
}

TEST_P(CloudInit, WithoutNetworkdTheStageFailsBeforeWriting) {
  // With all three programs present nothing has to be installed, so the missing networkd unit is
  // the one obstacle left.
  host_.writeFile("img/usr/bin/cloud-init", "#!/bin/sh\n");
  host_.writeFile("img/usr/bin/ip", "");
  host_.writeFile("img/usr/bin/systemd-repart", "");
  fs::remove(img() + "/usr/lib/systemd/system/systemd-networkd.service");
  auto r = build("  - type: org.millrace.debian.cloud_init\n");
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.cloud_init) failed: systemd-networkd.service is not in the "
                         "tree: install systemd before the cloud-init stage"))
      << r.err;
  // The unit is looked for before the configuration is written, so a failed stage leaves no such
  // file in the tree.
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/cloud/cloud.cfg.d/90-oakrune.cfg"));
}

// Wrong options and a wrong output.grow_root are refused before anything runs,
// each problem on its own line with the others.
TEST_P(CloudInit, WrongOptionsAreRecipeProblems) {
  // Inside the raw string the \n of the sudo value reaches YAML as an escape, and YAML turns it
  // into a real line break, which is what the stage refuses.
  auto r = build(R"(  - type: org.millrace.debian.cloud_init
    options:
      datasources: [NoCloud, Openstack, 7]
      default_user:
        groups: sudo
        shell: "/bin/ba:sh"
        sudo: "ALL\nroot ALL=(ALL) ALL"
        home: /srv
      ssh_pwauth: "no"
  - type: org.millrace.debian.cloud_init
    options:
      default_user: debian
  - type: org.millrace.debian.cloud_init
    options:
      default_user: {name: Bad-Name}
      datasources: NoCloud
  - type: org.millrace.debian.cloud_init
    options:
      datasources: []
)");
  EXPECT_EQ(r.exitCode, 1);
  const std::string s1 = "  stage 1 (org.millrace.debian.cloud_init): option ";
  const std::string s3 = "  stage 3 (org.millrace.debian.cloud_init): option ";
  // Eight problems in stage 1, one in stage 2, two in stage 3 and one in stage 4 make twelve.
  // Within default_user the missing name comes first and the other fields follow by name. The
  // match ends before stage 4, which has its own check below.
  EXPECT_TRUE(has(r.err,
                  "recipe has 12 problems:\n" + s1 + "datasources: item 2: \"Openstack\" is not one of NoCloud, "
                      "ConfigDrive, OpenStack, Ec2, GCE, Azure, AliYun, AltCloud, Akamai, CloudSigma, CloudStack, "
                      "DigitalOcean, Exoscale, Hetzner, IBMCloud, LXD, MAAS, NWCS, OpenNebula, Oracle, OVF, RbxCloud, "
                      "Scaleway, SmartOS, UpCloud, VMware, Vultr, WSL, CloudCIX, None\n" +
                      s1 + "datasources: item 3: expected a text, got a number\n" +
                      s1 + "ssh_pwauth: expected a boolean (true or false), got a text\n" +
                      s1 + "default_user: default_user.name: required\n" +
                      s1 + "default_user: default_user.groups: expected a list of texts, got a text\n" +
                      s1 + "default_user: default_user.home: unknown field (use name, groups, shell, sudo)\n" +
                      s1 + "default_user: default_user.shell: must not contain ':'\n" +
                      s1 + "default_user: default_user.sudo: must not contain a line break\n" +
                      "  stage 2 (org.millrace.debian.cloud_init): option default_user: expected a mapping, got a text\n" +
                      s3 + "datasources: expected a list of texts, got a text\n" +
                      s3 + "default_user: default_user.name: user name \"Bad-Name\" is not valid"))
      << r.err;
  EXPECT_TRUE(has(r.err, "\n  stage 4 (org.millrace.debian.cloud_init): option datasources: the list is empty\n")) << r.err;
  // The options are checked ahead of any work on the image, so not even the tree's directory
  // exists.
  EXPECT_FALSE(fs::exists(rootfs())) << "nothing was unpacked";

  // In quotes "yes" is a text and not a boolean. This fails already while the recipe loads, so the
  // message gives the YAML line, here the seventh, instead of an option path.
  host_.writeFile("grow.yml", "name: g\nbase-image: b\nstages:\n  - type: t\noutput:\n  formats: [raw]\n"
                              "  grow_root: \"yes\"\n");
  auto g = host_.run({"validate", "grow.yml"});
  EXPECT_EQ(g.exitCode, 1);
  EXPECT_TRUE(has(g.err, "Recipe loading failed: failed to parse recipe YAML: yaml: line 7: expected true or false, got a text"))
      << g.err;
  // 1500K is a valid size in itself, but 1500 / 1024 is about 1.46 MiB; it is the vhd format that
  // makes it a problem.
  host_.writeFile("vhd.yml", "name: g\nbase-image: b\nstages:\n  - type: t\noutput:\n  formats: [vhd]\n  size: 1500K\n");
  auto v = host_.run({"validate", "vhd.yml"});
  EXPECT_EQ(v.exitCode, 1);
  EXPECT_TRUE(has(v.out + v.err, "output.size: 1500K is not a whole number of MiB, which vhd needs")) << v.out << v.err;
}

}  // namespace
