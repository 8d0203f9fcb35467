// The network stage and the users stage's SSH and sudo access against fake host
// programs: the files, modes, owners and links written into the tree, refusals of
// bad input before anything is written, links of the base image that point out of
// the tree, and the host keys removed after the last stage.
#include <sys/stat.h>

#include <filesystem>

#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::readText;
using oak::testing::RunAs;

namespace {

// Uses lstat, so a link reports its own owner and not its target's. A path that can't be read
// gives {~0u, ~0u}, which equals none of the owners expected below, so a missing file fails the
// comparison and never passes for root's 0:0.
std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {~0u, ~0u};
  return {st.st_uid, st.st_gid};
}

// A real key line (made by ssh-keygen) and one whose data names another type.
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHUW4pTBaHsCqW7pv4nqC1wKh9M+qWTHd93bqa8PFmjG alice@laptop";
constexpr const char* kRsaBlobAsEd25519 = "ssh-ed25519 AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7";

// Tests change the base image under img() first, then run a build and read the result under
// rootfs(). Paths given to host_.writeFile as "img/..." name the same tree as img(). A change to
// img() after a build shows up in the next build, not in the tree already made.
class NetworkSsh : public oak::testing::TreeBuild {
 protected:
  void SetUp() override {
    // A skip in the base class returns from the base SetUp and not from this one, hence the
    // IsSkipped check before the tree is touched.
    TreeBuild::SetUp();
    if (IsSkipped()) return;
    const std::string units = img() + "/usr/lib/systemd/system/";
    fs::create_directories(units);
    fs::create_directories(img() + "/etc/systemd/system");
    fs::create_directories(img() + "/home");
    fs::create_directories(img() + "/tmp");
    fs::create_directories(img() + "/var/tmp");
    host_.writeFile("img/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    host_.writeFile("img/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\tbuild-host\n::1\tlocalhost ip6-localhost\n");
    // One unit covers three cases of enabling: WantedBy= gives a .wants link, Also= names one unit
    // that is in the tree and one that is not, and Alias= gives a link under a second name.
    host_.writeFile("img/usr/lib/systemd/system/systemd-networkd.service",
                    "[Unit]\nDescription=Network\n\n[Install]\nWantedBy=multi-user.target\n"
                    "Also=systemd-networkd.socket systemd-missing.service\nAlias=dbus-org.freedesktop.network1.service\n");
    host_.writeFile("img/usr/lib/systemd/system/systemd-networkd.socket", "[Install]\nWantedBy=sockets.target\n");
  }

  // useradd in the fake writes the account the real one would: a passwd entry and a 0700 home.
  void fakeUseradd(const std::string& name, int uid, int gid) {
    // The tree's path is put into the command when this is called, and the command runs when the
    // build calls useradd. The steps are joined with &&, so a home that already exists makes
    // mkdir, and with it the fake useradd, fail.
    const std::string root = rootfs();
    host_.respond("useradd", "echo '" + name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" +
                                 name + ":/bin/bash' >> " + root + "/etc/passwd && mkdir -m 700 " + root + "/home/" +
                                 name + " && chown " + std::to_string(uid) + ":" + std::to_string(gid) + " " + root +
                                 "/home/" + name);
  }

  // A build of `stages` alone, so the stage loop ends and the build goes on to the
  // disk image step (which the fakes turn into the placeholder).
  oak::testing::RunResult buildToTheEnd(const std::string& stages, const std::string& name = "stage-test") {
    // The image is packed on each call, so a test that builds twice can change img() in between
    // and have the second build see it.
    packImage();
    // The stages text goes in as it is: it must carry its own two-space indent and end in a
    // newline, or the output: key would run on from its last line.
    host_.writeFile("whole.yml", "name: " + name + "\nbase-image: oak-test/base:1\nstages:\n" + stages +
                                     "output:\n  formats: [raw]\n");
    // The work directory goes before the build, so a second build in the same test can't take up
    // anything the first one left.
    sh("rm -rf " + host_.workDir());
    return host_.run(buildArgs("whole.yml"), {{"APT_CACHER_NG_URL", kProxy}});
  }

  // The path of the link that makes a target or unit want another: for multi-user.target and
  // a.service it is /etc/systemd/system/multi-user.target.wants/a.service in the tree.
  std::string wants(const std::string& target, const std::string& unit) const {
    return rootfs() + "/etc/systemd/system/" + target + ".wants/" + unit;
  }
};
OAK_TREE_BUILD_IN_BOTH_MODES(NetworkSsh);

TEST_P(NetworkSsh, DhcpAndHostNameWriteTheFilesAndTheLinksSystemctlWouldMake) {
  // This unit lies under /lib while networkd lies under /usr/lib. The link targets expected below
  // differ in the same way: a link names the directory its unit was found in.
  host_.writeFile("img/lib/systemd/system/systemd-resolved.service",
                  "[Install]\nWantedBy=multi-user.target\nAlias=dbus-org.freedesktop.resolve1.service\n");
  auto r = build(R"(  - type: org.millrace.debian.network
    options:
      hostname: oak-server.example.org
)");
  expectStagesPassed(r);
  EXPECT_EQ(readText(rootfs() + "/etc/hostname"), "oak-server.example.org\n");
  // A name with a domain gives two names on the line, the full one and the part before the first
  // dot: oak-server.example.org, then oak-server. A name without a dot is written once, as the
  // "oak" of a later test shows.
  EXPECT_EQ(readText(rootfs() + "/etc/hosts"),
            "127.0.0.1\tlocalhost\n127.0.1.1\toak-server.example.org\toak-server\n::1\tlocalhost ip6-localhost\n")
      << "the old 127.0.1.1 line is replaced, the others stay";
  const std::string dhcp = rootfs() + "/etc/systemd/network/80-oakrune-dhcp.network";
  EXPECT_EQ(readText(dhcp), "[Match]\nType=ether\n\n[Network]\nDHCP=yes\n");
  for (const auto& f : {dhcp, rootfs() + "/etc/hostname", rootfs() + "/etc/hosts"}) {
    EXPECT_EQ(modeOf(f), 0644u) << f;
    EXPECT_EQ(ownerOf(f), (std::pair<uid_t, gid_t>{0, 0})) << f;
  }
  EXPECT_EQ(linkTarget(wants("multi-user.target", "systemd-networkd.service")),
            "/usr/lib/systemd/system/systemd-networkd.service");
  EXPECT_EQ(linkTarget(wants("sockets.target", "systemd-networkd.socket")),
            "/usr/lib/systemd/system/systemd-networkd.socket")
      << "Also= units are enabled too";
  EXPECT_EQ(linkTarget(rootfs() + "/etc/systemd/system/dbus-org.freedesktop.network1.service"),
            "/usr/lib/systemd/system/systemd-networkd.service");
  EXPECT_EQ(linkTarget(wants("multi-user.target", "systemd-resolved.service")),
            "/lib/systemd/system/systemd-resolved.service")
      << "resolved is enabled where the tree has it";
  EXPECT_EQ(linkTarget(rootfs() + "/etc/systemd/system/dbus-org.freedesktop.resolve1.service"),
            "/lib/systemd/system/systemd-resolved.service");
  // A unit missing from Also= is reported but doesn't fail the stage: expectStagesPassed has
  // already held for this same run.
  EXPECT_TRUE(has(r.err, "Unit systemd-missing.service named by systemd-networkd.service in Also= is not in the tree"))
      << r.err;
  // The index in stageDir counts from 0, while the error messages number the same stage as 1.
  EXPECT_EQ(readText(stageDir(0, "org.millrace.debian.network") + "/network-completed"), "network stage completed");
}

TEST_P(NetworkSsh, StaticAddressReplacesDhcpAndWritesResolvConfWithoutResolved) {
  // The link is relative to /etc, so it leads to /run/systemd/resolve/stub-resolv.conf in the
  // tree, a file that doesn't exist there. The checks at the end look at both ends of it: the name
  // in /etc and the place it points to.
  ASSERT_EQ(sh("ln -s ../run/systemd/resolve/stub-resolv.conf " + img() + "/etc/resolv.conf"), 0);
  // Three network stages work on one tree in turn: DHCP by default, a static address on ens3, then
  // a static address without an interface. What is left at the end shows what a later stage
  // replaces and what it leaves alone. The third also shows that dhcp: false may stand beside
  // static, where dhcp: true may not.
  auto r = build(R"(  - type: org.millrace.debian.network
  - type: org.millrace.debian.network
    options:
      static:
        interface: ens3
        address: 192.0.2.10/24
        gateway: 192.0.2.1
        dns: [192.0.2.53, "2001:db8::53"]
  - type: org.millrace.debian.network
    options:
      dhcp: false
      static:
        address: 2001:db8::10/64
)");
  expectStagesPassed(r);
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/systemd/network/80-oakrune-dhcp.network"))
      << "the DHCP file of the first stage is gone";
  EXPECT_EQ(readText(rootfs() + "/etc/systemd/network/80-oakrune-static.network"),
            "[Match]\nType=ether\n\n[Network]\nAddress=2001:db8::10/64\n")
      << "without an interface the static address goes on every Ethernet interface";
  // These servers come from the second stage. The third names no dns and so leaves the file as it
  // was.
  EXPECT_EQ(readText(rootfs() + "/etc/resolv.conf"), "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
  // linkTarget gives an empty string for a path that is not a link, so this holds for a regular
  // file.
  EXPECT_EQ(linkTarget(rootfs() + "/etc/resolv.conf"), "") << "the link was replaced by a file";
  EXPECT_FALSE(fs::exists(rootfs() + "/run/systemd/resolve/stub-resolv.conf")) << "the link was not followed";
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/hostname")) << "no host name given, none written";
  // The second stage's file, before the third replaced it, is in the stage's call record.
  EXPECT_TRUE(has(r.err, "Configuring a static address: 192.0.2.10/24")) << r.err;
}

// Validate and the build read the options with the stage's own reader: a bad one is
// a recipe problem, refused before the pull.
TEST_P(NetworkSsh, BadOptionsAreRefusedBeforeThePull) {
  // Each pair is an options text and a part of the message it must give. In the first, the doubled
  // backslash leaves \n for YAML, which makes it a real newline, and the message shows that byte
  // as \x0a. The limits are tried one past the end: 65 characters against 64, prefix 33 against
  // 32, 129 against 128. List positions count from 0, so the bad second server is dns[1].
  const std::pair<std::string, std::string> cases[] = {
      {"hostname: \"oak\\n[Network]\"", "hostname: host name \"oak\\x0a[Network]\" holds \"\\x0a\""},
      {"hostname: -oak", "hostname: host name \"-oak\" has a label that starts or ends with a hyphen"},
      {"hostname: oak_server", "holds \"_\": only letters, digits, hyphens and dots are allowed"},
      {"hostname: a..b", "has an empty label"},
      {"hostname: [a]", "hostname: expected a string, got a list"},
      {"hostname: " + std::string(65, 'a'), "65 characters long, at most 64"},
      {"dhcp: \"yes\"", "dhcp: expected a boolean, got a string"},
      {"hostnme: oak", "unknown option \"hostnme\""},
      {"static: {address: 192.0.2.300/24}", "static.address: \"192.0.2.300/24\" is not an IPv4 or IPv6 address"},
      {"static: {address: 192.0.2.10}", "static.address: \"192.0.2.10\" has no prefix length"},
      {"static: {address: 192.0.2.10/33}", "bad prefix length (1 to 32 for this address)"},
      {"static: {address: \"2001:db8::1/129\"}", "bad prefix length (1 to 128"},
      {"static: {address: 192.0.2.10/24, gateway: 192.0.2}", "static.gateway: \"192.0.2\" is not an IPv4 or IPv6"},
      {"static: {address: 192.0.2.10/24, dns: [1.1.1.1, nameserver]}", "static.dns[1]: \"nameserver\" is not"},
      {"static: {address: 192.0.2.10/24, dns: \"ip\"}", "static.dns: expected a list"},
      {"static: {address: 192.0.2.10/24, interface: \"eth0/../x\"}", "static.interface: interface name"},
      {"static: {gateway: 192.0.2.1}", "static.address: missing"},
      {"{dhcp: true, static: {address: 192.0.2.10/24}}", "dhcp: true and static exclude each other"},
  };
  for (const auto& [options, expected] : cases) {
    const std::string& text = options;
    // Text that starts with a brace is a whole YAML mapping and goes on the options: line. Other
    // text is a single key and goes on a line of its own, two spaces deeper than options:.
    const std::string yaml = text.front() == '{' ? "    options: " + text + "\n" : "    options:\n      " + text + "\n";
    auto r = build("  - type: org.millrace.debian.network\n" + yaml);
    EXPECT_EQ(r.exitCode, 1) << options;
    // The count matters too: one bad option must give one problem, not a string of follow-on
    // errors.
    EXPECT_TRUE(has(r.err, "recipe has 1 problem:\n  stage 1 (org.millrace.debian.network): invalid network options: "))
        << options << "\n" << r.err;
    EXPECT_TRUE(has(r.err, expected)) << options << "\n" << r.err;
    EXPECT_TRUE(host_.calls("podman").empty()) << options << ": refused before the pull\n" << host_.callLog();
    // Validate runs on the recipe that the build just refused, so both commands are held to the
    // same message for the same input.
    auto v = host_.run({"validate", "recipe.yml"});
    EXPECT_EQ(v.exitCode, 1) << options;
    EXPECT_TRUE(has(v.err, expected)) << options << "\n" << v.err;
  }

  // A tree without systemd-networkd: said so, and the host name is not written either.
  fs::remove(img() + "/usr/lib/systemd/system/systemd-networkd.service");
  // These options are valid, so the recipe is accepted and the failure comes from looking at the
  // tree. It must come before the stage has run any command.
  auto r = build("  - type: org.millrace.debian.network\n    options:\n      hostname: oak\n");
  EXPECT_TRUE(has(r.err, "network configuration failed: systemd-networkd.service is not in the tree")) << r.err;
  EXPECT_TRUE(stageCalls().empty()) << host_.callLog();
}

TEST_P(NetworkSsh, LinksInTheBaseImageNeverLeadOutOfTheTree) {
  // An absolute host path that serves twice. Followed on the host, the links lead here; resolved
  // with the tree as the root, they lead to the same path below rootfs(). The first must stay
  // empty and the second must get the files.
  const std::string canary = host_.path("canary");
  fs::create_directories(canary);
  // Three links are planted: the networkd configuration directory, the .wants directory and the
  // hosts file itself. The mkdir makes the canary path inside the image as well, so the two
  // directory links have somewhere to lead within the tree. The hosts link dangles in both places.
  ASSERT_EQ(sh("ln -s " + canary + " " + img() + "/etc/systemd/network && mkdir -p " + img() + "/" + canary +
               " && ln -s " + canary + " " + img() + "/etc/systemd/system/multi-user.target.wants" +
               " && rm " + img() + "/etc/hosts && ln -s " + canary + "/hosts " + img() + "/etc/hosts"),
            0);
  auto r = build("  - type: org.millrace.debian.network\n    options:\n      hostname: oak\n");
  expectStagesPassed(r);
  EXPECT_TRUE(fs::is_empty(canary)) << "nothing written into the host directory the links name";
  const std::string inTree = rootfs() + canary;
  EXPECT_TRUE(fs::exists(inTree + "/80-oakrune-dhcp.network"));
  EXPECT_EQ(linkTarget(inTree + "/systemd-networkd.service"), "/usr/lib/systemd/system/systemd-networkd.service");
  EXPECT_TRUE(has(readText(inTree + "/hosts"), "127.0.1.1\toak\n")) << "a missing hosts file gets the defaults";
}

TEST_P(NetworkSsh, AuthorizedKeysAndSudoRuleBelongToTheAccount) {
  // The uid and gid differ, so an owner set with the two swapped, or with the uid used for both,
  // fails the checks below.
  fakeUseradd("alice", 1500, 1600);
  host_.writeFile("img/usr/sbin/visudo", "");
  auto r = build(std::string(R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice:
            uid: 1500
            gid: 1600
            sudo_nopasswd: true
            ssh_authorized_keys:
              - ")") + kKey + R"("
              - "  ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTY= "
)");
  expectStagesPassed(r);
  const std::string home = rootfs() + "/home/alice";
  const std::string keys = home + "/.ssh/authorized_keys";
  // The second key has two spaces before it and one after it in the recipe. They are trimmed, the
  // first key keeps its trailing comment, and each key ends in a newline.
  EXPECT_EQ(readText(keys), std::string(kKey) + "\necdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTY=\n");
  EXPECT_EQ(modeOf(home + "/.ssh"), 0700u);
  EXPECT_EQ(modeOf(keys), 0600u);
  EXPECT_EQ(ownerOf(home + "/.ssh"), (std::pair<uid_t, gid_t>{1500, 1600}));
  EXPECT_EQ(ownerOf(keys), (std::pair<uid_t, gid_t>{1500, 1600}));
  const std::string sudoers = rootfs() + "/etc/sudoers.d/oakrune-alice";
  EXPECT_TRUE(has(readText(sudoers), "\nalice ALL=(ALL:ALL) NOPASSWD: ALL\n")) << readText(sudoers);
  // Root as owner and mode 0440 are what sudo expects of a rule file, unlike the key files, which
  // belong to the account.
  EXPECT_EQ(modeOf(sudoers), 0440u);
  EXPECT_EQ(ownerOf(sudoers), (std::pair<uid_t, gid_t>{0, 0}));
  const auto lines = stageLines();
  // The search is for a whole line, so visudo must have run in the stage sandbox with exactly
  // these arguments. Its path is the one inside the tree, not the host's.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      sandboxed("visudo -cf /etc/sudoers.d/oakrune-alice")),
            lines.end())
      << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "chpasswd")) << "keys and no password: the account stays locked";
  EXPECT_TRUE(has(r.err, "User alice has no password: password logins stay locked")) << r.err;

  // visudo refuses the rule: the file goes again and the stage fails saying why.
  host_.respond("visudo", "echo 'parse error near line 2' >&2; exit 1");
  r = build(R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice: {sudo_nopasswd: true}
)");
  EXPECT_TRUE(has(r.err, "failed to create user alice: failed to install the sudo rule: visudo refused "
                         "/etc/sudoers.d/oakrune-alice: exit status 1, output: parse error near line 2"))
      << r.err;
  // A rule file that visudo can't parse must not stay behind, since a syntax error in sudoers.d
  // can affect sudo for other users too.
  EXPECT_FALSE(fs::exists(sudoers));
}

TEST_P(NetworkSsh, LinksInTheHomeAreReplacedNotFollowed) {
  // A skeleton that left .ssh as an absolute link naming a host canary. As the
  // ordinary user the tool cannot look into the 0700 home to resolve the link.
  const auto as = oak::testing::FakeHost::canRunAsOrdinaryUser() ? RunAs::OrdinaryUser : RunAs::Self;
  // The .ssh link names the directory that holds this file. A write that followed the link would
  // land on this authorized_keys and change its text.
  const std::string canary = host_.writeFile("canary/authorized_keys", "canary\n");
  // In the fake command below, chown -h changes the owner of the .ssh link itself. Without -h it
  // would change the owner of the canary directory on the host.
  const std::string root = rootfs();
  // The fake useradd runs as the tool does: with real sudo for an ordinary user.
  host_.respond("useradd", "/usr/bin/sudo -n sh -c 'echo bob:x:1234:1234::/home/bob:/bin/bash >> " + root +
                               "/etc/passwd && mkdir -m 700 " + root + "/home/bob && ln -s " + host_.path("canary") +
                               " " + root + "/home/bob/.ssh && chown -h 1234:1234 " + root + "/home/bob " + root +
                               "/home/bob/.ssh'");
  auto r = build(std::string("  - type: org.millrace.debian.users\n    options:\n      users:\n        users:\n"
                             "          bob:\n            ssh_authorized_keys: [\"") + kKey + "\"]\n",
                 as);
  expectStagesPassed(r);
  EXPECT_EQ(readText(canary), "canary\n");
  // symlink_status doesn't follow links, so a link to a directory fails here where plain
  // is_directory would accept it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root + "/home/bob/.ssh")));
  EXPECT_EQ(readText(root + "/home/bob/.ssh/authorized_keys"), std::string(kKey) + "\n");
  // The recipe gives bob no uid or gid, so 1234 has to come from what useradd left in the tree.
  EXPECT_EQ(ownerOf(root + "/home/bob/.ssh/authorized_keys"), (std::pair<uid_t, gid_t>{1234, 1234}));
}

// The users stage's reader is validate's too: a bad key line or flag is a recipe
// problem, refused before the pull.
TEST_P(NetworkSsh, BadKeysAndNamesAreRefusedBeforeAnyAccountIsMade) {
  // A line that starts with key options such as command= is refused, because its first word is
  // taken as the key type. The RSA data is refused although its declared type is an accepted one,
  // since the data is compared with that type. In the case with a second key, YAML turns \n into a
  // newline, so one list entry would have written two lines into authorized_keys.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("ssh_authorized_keys: ['command=\"/bin/sh\" ") + kKey + "']", "key type \"command=\\\"/bin/sh\\\"\""},
      {"ssh_authorized_keys: [\"ssh-dss AAAAB3NzaC1kc3M=\"]", "key type \"ssh-dss\" (expected ssh-ed25519"},
      {"ssh_authorized_keys: [\"ssh-ed25519\"]", "ssh-ed25519 has no key data"},
      {"ssh_authorized_keys: [\"ssh-ed25519 not*base64\"]", "the key data after ssh-ed25519 is not base64"},
      {std::string("ssh_authorized_keys: [\"") + kRsaBlobAsEd25519 + "\"]", "does not hold a ssh-ed25519 key"},
      {std::string("ssh_authorized_keys: [\"") + kKey + "\\nssh-ed25519 AAAA\"]", "must be one line"},
      {"ssh_authorized_keys: \"ssh-ed25519 AAAA\"", "ssh_authorized_keys: expected a list of strings, got a string"},
      {"sudo_nopasswd: \"true\"", "sudo_nopasswd: expected a boolean, got a string"},
  };
  for (const auto& [field, expected] : cases) {
    auto r = build("  - type: org.millrace.debian.users\n    options:\n      users:\n        users:\n"
                   "          alice:\n            " + field + "\n");
    EXPECT_EQ(r.exitCode, 1) << field;
    // The expected text ends in "alice.", so the message has to lead to the user, and the field
    // named in the case follows it.
    EXPECT_TRUE(has(r.err, "recipe has 1 problem:\n  stage 1 (org.millrace.debian.users): option users: failed to "
                           "parse users options: users.users.alice."))
        << field << "\n" << r.err;
    EXPECT_TRUE(has(r.err, expected)) << field << "\n" << r.err;
    EXPECT_TRUE(host_.calls("podman").empty()) << field << ": refused before the pull";
  }
  // The valid account stands first in the recipe: checking and creating users one at a time could
  // have made alice before Admin was refused.
  auto r = build("  - type: org.millrace.debian.users\n    options:\n      users:\n        users:\n"
                 "          alice: {}\n          Admin: {sudo_nopasswd: true}\n");
  // The account rules refuse the name before the recipe runs at all.
  EXPECT_TRUE(has(r.err, "user name \"Admin\" is not valid")) << r.err;
  EXPECT_FALSE(has(host_.callLog(), "useradd")) << "no account made, not even the valid one";
}

TEST_P(NetworkSsh, HostKeysAreRemovedAfterTheLastStageAndMadeOnBoot) {
  // ssh_config shares the directory and the ssh_ prefix with the keys, so a pattern that is too
  // wide would remove it as well.
  for (const char* f : {"ssh_host_ed25519_key", "ssh_host_ed25519_key.pub", "ssh_host_rsa_key", "ssh_config"})
    host_.writeFile(std::string("img/etc/ssh/") + f, "x\n");
  // The package's file list is what marks the image as having an SSH server. Further down it is
  // removed, and the keys then stay.
  host_.writeFile("img/var/lib/dpkg/info/openssh-server.list", "/usr/sbin/sshd\n");
  host_.writeFile("img/usr/lib/systemd/system/sshd-keygen.service",
                  "[Unit]\nConditionFirstBoot=yes\n[Service]\nExecStart=ssh-keygen -A\n");
  // The timezone stage has nothing to do with SSH, so the removal seen below comes from the steps
  // after the last stage.
  auto r = buildToTheEnd("  - type: org.millrace.debian.timezone\n");
  EXPECT_FALSE(has(r.err, "stage execution failed")) << r.err;
  EXPECT_TRUE(has(r.err, "Creating final output image")) << r.err;
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/ssh/ssh_host_ed25519_key"));
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/ssh/ssh_host_ed25519_key.pub"));
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/ssh/ssh_host_rsa_key"));
  EXPECT_TRUE(fs::exists(rootfs() + "/etc/ssh/ssh_config")) << "only the host keys go";
  // Public halves are counted as well: two private keys and one .pub make three.
  EXPECT_TRUE(has(r.err, "Removed 3 SSH host key file(s) made during the build")) << r.err;
  // The image's own unit runs on a first boot only: oakrune's runs on every boot.
  const std::string unit = "/etc/systemd/system/oakrune-ssh-keygen.service";
  // ssh-keygen -A makes only the host keys that are missing, so running it on each boot keeps the
  // keys made on the first.
  EXPECT_TRUE(has(readText(rootfs() + unit), "ExecStart=/usr/bin/ssh-keygen -A\n"));
  // Before the socket as well as the service, which only a unit without the default
  // dependencies (After=basic.target, itself after every socket) can be without a cycle.
  const std::string text = readText(rootfs() + unit);
  EXPECT_TRUE(has(text, "\nDefaultDependencies=no\n")) << text;
  EXPECT_TRUE(has(text, "\nBefore=ssh.socket ssh.service sshd.service shutdown.target\n")) << text;
  EXPECT_TRUE(has(text, "\nAfter=local-fs.target\n")) << text;
  // The unit is wanted by the service and by the socket, so the keys are made whichever of the two
  // brings SSH up.
  for (const char* t : {"multi-user.target", "ssh.service", "ssh.socket"})
    EXPECT_EQ(linkTarget(wants(t, "oakrune-ssh-keygen.service")), unit) << t;

  // A tree without an SSH server keeps its files.
  fs::remove(img() + "/var/lib/dpkg/info/openssh-server.list");
  // The machine id the build recorded is not shipped; dbus's own copy goes with it.
  host_.writeFile("img/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  host_.writeFile("img/var/lib/dbus/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The first build removed the keys from its own tree only. img() still holds them, so this build
  // starts with them again.
  r = buildToTheEnd("  - type: org.millrace.debian.timezone\n");
  EXPECT_TRUE(has(r.err, "Creating final output image")) << r.err;
  EXPECT_TRUE(fs::exists(rootfs() + "/etc/ssh/ssh_host_ed25519_key"));
  EXPECT_FALSE(fs::exists(rootfs() + unit));
  // systemd reads "uninitialized" as a machine that has not booted yet, and gives it a new id on
  // its first boot.
  EXPECT_EQ(readText(rootfs() + "/etc/machine-id"), "uninitialized\n");
  EXPECT_FALSE(fs::exists(rootfs() + "/var/lib/dbus/machine-id"));
}

// The base image's host name and name server are the build host's: after the last
// stage the host name is the network stage's, else the recipe's made a host name
// label, else localhost; resolv.conf is what the image's resolver expects.
TEST_P(NetworkSsh, BuildHostNameAndResolverAreReplacedAfterTheLastStage) {
  constexpr const char* kStaticDns = R"(  - type: org.millrace.debian.network
    options:
      hostname: web-1
      static:
        address: 192.0.2.10/24
        dns: [192.0.2.53]
)";
  constexpr const char* kTimezone = "  - type: org.millrace.debian.timezone\n";
  // Starts with "img/" because host_.writeFile takes it in that form. The loop cuts those four
  // characters off to get the path below img().
  constexpr const char* kResolved = "img/usr/lib/systemd/system/systemd-resolved.service";
  constexpr const char* kStub = "../run/systemd/resolve/stub-resolv.conf";
  struct Case {
    const char* what;
    const char* stages;
    const char* name;
    bool resolved;
    const char* hostname;
    const char* hostsLine;  // the 127.0.1.1 line, or "" for none
    // Empty where resolv.conf must be a regular file and not a link.
    const char* resolvLink;
    // An empty string means the file exists with no text. A null pointer means the text is not
    // checked, because the link leads into /run, which is filled on the running system.
    const char* resolvText;
  } cases[] = {
      {"the recipe's name", kTimezone, "web", false, "web", "127.0.1.1\tweb\n", "", ""},
      {"the recipe's name as a label", kTimezone, "Cloud_Image.v2--", true, "cloud-image-v2", "127.0.1.1\tcloud-image-v2\n",
       kStub, nullptr},
      {"no label in the recipe's name", kTimezone, "__", false, "localhost", "", "", ""},
      {"the network stage's name and servers", kStaticDns, "stage-test", false, "web-1", "127.0.1.1\tweb-1\n", "",
       "nameserver 192.0.2.53\n"},
      {"resolved reads the network stage's servers", kStaticDns, "stage-test", true, "web-1", "127.0.1.1\tweb-1\n",
       kStub, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.writeFile("img/etc/hostname", "build-host\n");
    host_.writeFile("img/etc/resolv.conf", "nameserver 10.255.255.53\n");
    // Clears the unit that an earlier case may have written. fs::remove returns false for a file
    // that isn't there, so the first pass is fine too.
    fs::remove(img() + "/" + std::string(kResolved).substr(4));
    if (c.resolved) host_.writeFile(kResolved, "[Install]\nWantedBy=multi-user.target\n");
    auto r = buildToTheEnd(c.stages, c.name);
    EXPECT_TRUE(has(r.err, "Creating final output image")) << r.err;
    EXPECT_EQ(readText(rootfs() + "/etc/hostname"), std::string(c.hostname) + "\n");
    // The base image's line for build-host is gone in each case: the new name takes its place
    // between the two localhost lines, or nothing does.
    EXPECT_EQ(readText(rootfs() + "/etc/hosts"), std::string("127.0.0.1\tlocalhost\n") + c.hostsLine +
                                                       "::1\tlocalhost ip6-localhost\n");
    EXPECT_EQ(linkTarget(rootfs() + "/etc/resolv.conf"), c.resolvLink);
    if (c.resolvText) {
      EXPECT_EQ(readText(rootfs() + "/etc/resolv.conf"), c.resolvText);
      EXPECT_EQ(modeOf(rootfs() + "/etc/resolv.conf"), 0644u);
    }
  }
}

// Each file of the tree a stage or the finishing steps read, made a FIFO with no
// writer: a blocking open would wait for ever, the tree's read refuses it at once.
TEST_P(NetworkSsh, FifoWhereATreeFileIsReadFailsAtOnce) {
  const std::string network = "  - type: org.millrace.debian.network\n    options: {hostname: oak}\n";
  const std::string users = std::string(R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice:
            ssh_authorized_keys: [")") + kKey + "\"]\n";
  const std::string timezone = "  - type: org.millrace.debian.timezone\n";
  struct Case {
    const char* inTree;
    std::string stages;
    // Stage inputs are read within the stage build. The SSH unit and the machine id are read by
    // the finishing steps, so those cases need a build that gets that far.
    bool toTheEnd;  // read after the last stage
    const char* error;
  } cases[] = {
      {"etc/hosts", network, false, "failed to read /etc/hosts: not a regular file: /etc/hosts"},
      {"usr/lib/systemd/system/systemd-networkd.service", network, false,
       "not a regular file: /usr/lib/systemd/system/systemd-networkd.service"},
      {"etc/passwd", users, false, "failed to read the tree's /etc/passwd: not a regular file: /etc/passwd"},
      {"usr/lib/systemd/system/ssh.service", timezone, true,
       "not a regular file: /usr/lib/systemd/system/ssh.service"},
      {"etc/machine-id", timezone, true, "failed to read /etc/machine-id: not a regular file: /etc/machine-id"},
  };
  // Marks the image as having an SSH server, which the ssh.service case relies on to have its unit
  // read.
  host_.writeFile("img/var/lib/dpkg/info/openssh-server.list", "/usr/sbin/sshd\n");
  host_.respond("useradd", "exit 0");  // the account line is never appended to the FIFO
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inTree);
    const std::string fifo = img() + "/" + c.inTree;
    // mkfifo fails on a name that exists, and some of these files are already in the image.
    fs::remove(fifo);
    ASSERT_EQ(sh("mkfifo " + fifo), 0);
    auto r = c.toTheEnd ? buildToTheEnd(c.stages) : build(c.stages);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    fs::remove(fifo);
    // Files that later cases still need are put back as regular files, since a build without them
    // could fail for another reason. The networkd unit is not put back, because no case after it
    // has a network stage.
    if (std::string(c.inTree) == "etc/passwd") host_.writeFile("img/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    if (std::string(c.inTree) == "etc/hosts") host_.writeFile("img/etc/hosts", "127.0.0.1\tlocalhost\n");
  }
}

}  // namespace
