// The three OSTree stages: init and commit vectors (privileged), special files
// left out of the commit, a real ostree on a small tree, recipe paths that would
// climb out of their base, the boot directory, mode changes and boot-update texts.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::readText;

namespace {

// Holds only the list entry and ends in a newline, so a test can append an "    options:\n" block
// at four spaces and have it belong to this stage.
constexpr const char* kOstree = "  - type: org.millrace.debian.ostree\n";

// Runs the ostree stage against a fake ostree that records its vectors. A test sets the fake's
// answer through host_, builds a recipe, then compares ostreeArgs() with the exact commands it
// expects, alongside the log and the stage's marker file.
class OSTreeStages : public oak::testing::TreeBuild {
 protected:
  // A skip in the base SetUp() only returns from that function, so IsSkipped() has to be asked
  // here before the image tree is touched. The ASSERT likewise ends the setup before ostree is
  // installed when the tree cannot be made.
  void SetUp() override {
    TreeBuild::SetUp();
    if (IsSkipped()) return;
    // usr/bin/tool is the ordinary file that later tests look for: it must reach the commit and
    // must still be in the tree afterwards.
    ASSERT_EQ(sh("mkdir -p " + img() + "/usr/bin " + img() + "/etc && echo x > " + img() + "/usr/bin/tool"), 0);
    // ostree must be on the tool's PATH; fake sudo answers for it as the test says.
    host_.install({"ostree"});
  }
  // The default name is the repository the stage uses when the recipe names none. The name is
  // joined with a slash, so callers pass "nested/repo" for the recipe's "/nested/repo".
  std::string repo(const std::string& name = "oakrune-repo") const { return host_.workDir() + "/" + name; }
  // Filters stageCalls() in its order and keeps each vector whole, so index 0 is "ostree" and
  // index 1 the subcommand. An empty vector is passed over before its first element is read.
  std::vector<std::vector<std::string>> ostreeArgs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : stageCalls())
      if (!c.args.empty() && c.args[0] == "ostree") out.push_back(c.args);
    return out;
  }
};
OAK_TREE_BUILD_IN_BOTH_MODES(OSTreeStages);

// With no options the whole list of vectors is compared, so an extra ostree call, a swapped order
// or a changed default fails here.
TEST_P(OSTreeStages, DefaultsInitThenCommitWithAnEmptyBranch) {
  auto r = build(kOstree);
  expectStagesPassed(r);
  // The empty branch stays in the vector as an argument of its own. If it were dropped, "--branch"
  // would take the --tree argument as its value. The tree holds no special files, so rootfs()
  // itself is committed and not a copy.
  EXPECT_EQ(ostreeArgs(), (std::vector<std::vector<std::string>>{
                              {"ostree", "init", "--repo", repo(), "--mode", "archive"},
                              {"ostree", "commit", "--repo", repo(), "--branch", "", "--tree=dir=" + rootfs()},
                          }));
  EXPECT_TRUE(fs::is_directory(repo()));
  EXPECT_TRUE(has(r.err, "OSTree configuration: repo=oakrune-repo, branch=, ref=, mode=archive"));
  EXPECT_TRUE(has(r.err, "OSTree repository initialized"));
  EXPECT_TRUE(has(r.err, "OSTree commit created successfully from rootfs"));
  // stageDir() counts stages from 0, while the messages of the tool count from 1: index 0 here is
  // "stage 1" in an error text.
  EXPECT_EQ(readText(stageDir(0, "org.millrace.debian.ostree") + "/ostree-completed"), "OSTree stage completed");
}

// Each case sets the fake's answer, builds, and checks three things together: the error text, the
// marker file, and which subcommands were started. The last shows how far the stage came before it
// stopped.
TEST_P(OSTreeStages, RepositoryPathsAndFailures) {
  struct Case {
    std::string options;
    std::string answer;  // the fake ostree's answer
    std::string error;   // "" when the stage passes
    // An empty list means the stage stopped before it started ostree at all, as it does for a path
    // that leaves the work directory.
    std::vector<std::string> programs;  // the ostree subcommands started
    bool onPath = true;                 // ostree on the tool's PATH
  };
  const std::string head = "stage 1 (org.millrace.debian.ostree) failed: ";
  // A leading slash is taken as relative to the work directory. In a/../../escape, "a" goes one
  // level down, the first ".." comes back to the work directory and the second leaves it, so
  // looking only at the start of the path would miss it. A failed init leaves {"init"} alone: no
  // commit is tried on a repository that was not made.
  const std::vector<Case> cases = {
      {"      ostree_repo: /nested/repo\n      ostree_branch: main\n      ostree_mode: bare\n", "", "",
       {"init", "commit"}},
      {"      ostree_repo: ../escape\n", "",
       "failed to create OSTree repo directory: path ../escape leaves " + host_.workDir(), {}},
      {"      ostree_repo: a/../../escape\n", "",
       "failed to create OSTree repo directory: path a/../../escape leaves " + host_.workDir(), {}},
      {"", "[ \"$1\" = init ] && exit 1", "failed to initialize OSTree repo: exit status 1", {"init"}},
      {"", "[ \"$1\" = commit ] && exit 1", "failed to create OSTree commit: exit status 1", {"init", "commit"}},
      {"", "", "failed to initialize OSTree repo: exec: \"ostree\": executable file not found in $PATH; install the package ostree", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + c.answer);
    // Set for every case, also when empty, so that the failing answer of the case before does not
    // carry over.
    host_.respond("ostree", c.answer);
    host_.install({"ostree"});
    // Has to come after install(), which puts the program there. The default of onPath keeps this
    // to the one case that turns it off.
    if (!c.onPath) fs::remove(host_.path("bin/ostree"));
    // The options key is written only when there is something below it, so the cases without
    // options test a stage entry that has no such key.
    auto r = build(kOstree + (c.options.empty() ? "" : "    options:\n" + c.options));
    if (c.error.empty()) {
      expectStagesPassed(r);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(has(r.err, head + c.error)) << r.err;
      // The marker stands for a finished stage, so a stage that failed at any of these points must
      // not leave one.
      EXPECT_FALSE(fs::exists(stageDir(0, "org.millrace.debian.ostree") + "/ostree-completed"));
    }
    std::vector<std::string> programs;
    for (const auto& a : ostreeArgs()) programs.push_back(a[1]);
    // The expected list covers one build, so this relies on stageCalls() not holding the calls of
    // the cases before.
    EXPECT_EQ(programs, c.programs);
    EXPECT_FALSE(fs::exists(host_.path("escape"))) << "nothing is made outside the work directory";
  }
  // The first case, checked in full.
  host_.respond("ostree", "");
  // The last case removed the program from the tool's PATH, so it has to be put back before this
  // build.
  host_.install({"ostree"});
  auto r = build(std::string(kOstree) +
                 "    options:\n      ostree_repo: /nested/repo\n      ostree_branch: main\n      ostree_ref: r1\n");
  // ostree_ref reaches only the configuration line of the log: neither vector below holds r1. The
  // log also shows the repository as the recipe wrote it, with its leading slash, while the
  // vectors hold the path below the work directory.
  auto args = ostreeArgs();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], (std::vector<std::string>{"ostree", "init", "--repo", repo("nested/repo"), "--mode", "archive"}));
  EXPECT_EQ(args[1], (std::vector<std::string>{"ostree", "commit", "--repo", repo("nested/repo"), "--branch", "main",
                                               "--tree=dir=" + rootfs()}));
  EXPECT_TRUE(has(r.err, "OSTree configuration: repo=/nested/repo, branch=main, ref=r1, mode=archive"));
}

// A tree with fifos is committed through a temporary copy without them. The fake ostree looks into
// the directory it is given while the commit runs, because the copy is gone by the time the build
// returns. The fifo name with a space checks that such a path is handled as one name.
TEST_P(OSTreeStages, SpecialFilesAreLeftOutOfTheCommitNotTheTree) {
  ASSERT_EQ(sh("mkdir -p " + img() + "/dev " + img() + "/run && mkfifo " + img() + "/dev/initctl " + img() +
               "/run/a\\ fifo"),
            0);
  // The fake commit reports what the tree it was given holds.
  host_.respond("ostree", R"([ "$1" = commit ] || exit 0
for a; do case $a in --tree=dir=*) t=${a#--tree=dir=};; esac; done
[ -e "$t/dev/initctl" ] && echo fifo-present > "$FAKE_HOST_DIR/seen"
[ -f "$t/usr/bin/tool" ] && echo tool-present >> "$FAKE_HOST_DIR/seen"
exit 0)");
  // A repository at the work directory itself: the copy must still stay inside it.
  const std::string outside = host_.workDir() + ".commit-tree";
  // This sibling has the work directory's full path as the start of its own name, so a copy placed
  // by appending to that path, and not below it, would collide with it. Its file must survive both
  // builds.
  ASSERT_EQ(sh("mkdir -p " + outside + " && echo keep > " + outside + "/file"), 0);
  // The empty name stands for the default repository, and "/" resolves to the work directory
  // itself.
  for (const std::string repoName : {"", "/"}) {
    SCOPED_TRACE(repoName);
    // The fake appends its tool line with >>, so without this the second round would read
    // "tool-present" twice and fail.
    ASSERT_EQ(sh("rm -f " + host_.path("seen")), 0);
    auto r = build(kOstree + (repoName.empty() ? "" : "    options:\n      ostree_repo: " + repoName + "\n"));
    expectStagesPassed(r);
    const std::string repoPath = repoName.empty() ? repo() : host_.workDir();
    auto args = ostreeArgs();
    ASSERT_EQ(args.size(), 2u);
    // Seven are ostree, commit, --repo, its path, --branch, the empty branch and --tree=dir=. The
    // last holds a generated name, so it is split off and checked by its prefix below.
    ASSERT_EQ(args[1].size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args[1].begin(), args[1].end() - 1),
              (std::vector<std::string>{"ostree", "commit", "--repo", repoPath, "--branch", ""}));
    const std::string prefix = "--tree=dir=" + host_.workDir() + "/.ostree-commit-";
    // rfind() with position 0 can match only at the start, so this is a starts-with test: the copy
    // lies below the work directory, under a hidden name.
    EXPECT_EQ(args[1][6].rfind(prefix, 0), 0u) << args[1][6];
    const std::string copy = args[1][6].substr(std::string("--tree=dir=").size());
    // Exact equality covers both sides: a fifo in the copy would add a line, and a copy that lost
    // ordinary files would lack this one.
    EXPECT_EQ(readText(host_.path("seen")), "tool-present\n");
    EXPECT_TRUE(has(r.err, "Special files left out of the OSTree commit: [/dev/initctl /run/a fifo]"));
    // The committed directory sits one level below the .ostree-commit- directory, so its parent is
    // what has to be gone.
    EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << "the linked copy is removed after the commit";
    EXPECT_TRUE(fs::is_fifo(rootfs() + "/dev/initctl")) << "the tree itself keeps its files";
  }
  EXPECT_EQ(readText(outside + "/file"), "keep\n") << "nothing outside the work directory is touched";
  fs::remove_all(outside);
}

// The build's proxy serves the build only: the commit holds the package sources as
// the finished image names them, while the tree keeps the proxy for the stages after
// it. Without a proxy the tree is committed as it is.
TEST_P(OSTreeStages, CommitNamesTheMirrorNotTheBuildsProxy) {
  // The sources stage comes first, so its lists are already in the tree when the ostree stage, the
  // second one, commits it.
  const std::string stages = std::string("  - type: org.millrace.debian.sources\n    options:\n"
                                         "      mirror: https://mirror.example/debian\n      components: [main]\n"
                                         "      additional_sources: [\"deb http://extra.example/debian trixie main\"]\n"
                                         "      updates: true\n      security: true\n") +
                             kOstree;
  // The fake commit keeps the lists of the tree it was given.
  host_.respond("ostree", R"([ "$1" = commit ] || exit 0
for a; do case $a in --tree=dir=*) t=${a#--tree=dir=};; esac; done
mkdir -p "$FAKE_HOST_DIR/committed"
cat "$t/etc/apt/sources.list" "$t"/etc/apt/sources.list.d/* > "$FAKE_HOST_DIR/committed/lists")");
  // The order is that of the fake's cat: sources.list first, then the files of sources.list.d in
  // the shell's sorted order, which puts additional-0.list ahead of the security and updates
  // lists.
  const std::string finished =
      "deb https://mirror.example/debian trixie main\n"
      "deb http://extra.example/debian trixie main\n"
      "deb https://mirror.example/debian-security trixie-security main\n"
      "deb https://mirror.example/debian trixie-updates main\n";
  auto r = build(stages);
  expectStagesPassed(r);
  EXPECT_EQ(readText(host_.path("committed/lists")), finished);
  EXPECT_TRUE(has(r.err, "Package sources of the OSTree commit name the mirror")) << r.err;
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main\n");
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/additional-0.list"),
            "deb http://127.0.0.1:3142/extra.example/debian trixie main\n");
  auto args = ostreeArgs();
  ASSERT_EQ(args.size(), 2u);
  const std::string copy = args[1].back().substr(std::string("--tree=dir=").size());
  EXPECT_NE(copy, rootfs());
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << "the linked copy is removed after the commit";
  // The copy is made of links, so removing it must take away only its own names and leave the
  // files of the tree.
  EXPECT_TRUE(fs::exists(rootfs() + "/usr/bin/tool"));

  // No proxy: the lists already are the finished ones, and the tree itself is committed.
  r = build(stages, oak::testing::RunAs::Self, {});
  expectStagesPassed(r);
  EXPECT_EQ(readText(host_.path("committed/lists")), finished);
  // at(1) throws if no commit was started, so the list left by the first build cannot pass for
  // this one's.
  EXPECT_EQ(ostreeArgs().at(1).back(), "--tree=dir=" + rootfs());
  EXPECT_FALSE(has(r.err, "Package sources of the OSTree commit")) << r.err;
}

// Here the commit is read back with the real program, which shows that a tree with a fifo and a
// device node becomes a commit that ostree itself can list.
TEST_P(OSTreeStages, RealOstreeCommitsATreeWithSpecialFiles) {
  if (!oak::testing::FakeHost::canRunAsOrdinaryUser() || ::access("/usr/bin/ostree", X_OK) != 0)
    GTEST_SKIP() << "needs ostree and the ordinary test user";
  ASSERT_EQ(sh("mkdir -p " + img() + "/dev && mkfifo " + img() + "/dev/fifo && mknod " + img() + "/dev/null c 1 3"),
            0);
  // The fake becomes a wrapper round the real program: root runs it directly, another user goes
  // through sudo -n, which fails instead of asking for a password. The absolute paths keep the
  // wrapper from finding the fakes on PATH and calling itself.
  host_.respond("ostree", R"sh([ "$(id -u)" = 0 ] || exec /usr/bin/sudo -n /usr/bin/ostree "$@"
exec /usr/bin/ostree "$@")sh");
  // As an ordinary user on a root-owned tree: the repository work runs as root.
  auto r = build(std::string(kOstree) + "    options:\n      ostree_branch: oak/test\n",
                 oak::testing::RunAs::OrdinaryUser);
  expectStagesPassed(r);
  ASSERT_EQ(sh("ostree ls --repo=" + repo() + " oak/test /usr/bin > " + host_.path("ls") + " 2>&1"), 0);
  EXPECT_TRUE(has(readText(host_.path("ls")), "/usr/bin/tool"));
  ASSERT_EQ(sh("ostree ls --repo=" + repo() + " oak/test /dev > " + host_.path("ls") + " 2>&1"), 0);
  EXPECT_FALSE(has(readText(host_.path("ls")), "fifo"));

  // A second build into the same work directory initialises the repository again and commits again.
  r = host_.run(buildArgs("recipe.yml"), {}, oak::testing::RunAs::OrdinaryUser);
  expectStagesPassed(r);
  ASSERT_EQ(sh("ostree log --repo=" + repo() + " oak/test > " + host_.path("log") + " 2>&1"), 0);
  // The search text begins with a newline, so it misses the entry at the very start of the log.
  // Two commits therefore give one match, and the check below accounts for the first entry.
  EXPECT_EQ(oak::testing::countOf(readText(host_.path("log")), "\ncommit "), 1u) << "the second has the first as parent";
  EXPECT_EQ(readText(host_.path("log")).rfind("commit ", 0), 0u);
}

class OSTreeBootAndDeploy : public oak::testing::TreeBuild {
 protected:
  // Both the ostree_boot and the ostree_deploy stage write their text to this one file, so a later
  // stage of a recipe can replace what an earlier one wrote.
  std::string conf() const { return rootfs() + "/etc/bootupd/bootupd.conf"; }
};
OAK_TREE_BUILD_IN_BOTH_MODES(OSTreeBootAndDeploy);

// Every case expects an exact state of etc/bootupd, absent included. The third case creates it and
// the fourth expects none, so each build has to start from a fresh tree.
TEST_P(OSTreeBootAndDeploy, BootDirectoryAndBootupdText) {
  struct Case {
    std::string options;
    std::string dir;        // created below the tree
    bool etcBootupd;        // etc/bootupd made
    std::string config;     // bootupd.conf content, "" for none
  };
  // An absolute boot directory lands below the tree, like a relative one. A bootupd_enable key
  // without a value counts as off, and then the text is ignored. In the third case YAML turns the
  // \n into a line break, and no newline is added at the end.
  const std::vector<Case> cases = {
      {"", "usr/lib/ostree-boot", false, ""},
      {"      ostree_boot_dir: /boot/ostree\n      bootupd_enable: true\n", "boot/ostree", true, ""},
      {"      ostree_boot_dir: rel/dir\n      bootupd_enable: true\n      bootupd_config: \"a: 1\\nb\"\n", "rel/dir", true,
       "a: 1\nb"},
      {"      bootupd_enable:\n      bootupd_config: ignored\n", "usr/lib/ostree-boot", false, ""},
      {"      bootupd_enable: false\n      bootupd_config: ignored\n", "usr/lib/ostree-boot", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto r = build("  - type: org.millrace.debian.ostree_boot\n" + (c.options.empty() ? "" : "    options:\n" + c.options));
    expectStagesPassed(r);
    EXPECT_TRUE(fs::is_directory(rootfs() + "/" + c.dir));
    EXPECT_EQ(fs::is_directory(rootfs() + "/etc/bootupd"), c.etcBootupd);
    EXPECT_EQ(fs::exists(conf()), !c.config.empty());
    if (!c.config.empty()) {
      EXPECT_EQ(readText(conf()), c.config);
      EXPECT_EQ(modeOf(conf()), 0644u);
    }
    EXPECT_EQ(has(r.err, "bootupd configuration written"), !c.config.empty());
    EXPECT_EQ(readText(stageDir(0, "org.millrace.debian.ostree_boot") + "/ostree-boot-completed"),
              "OSTree boot stage completed");
  }
  auto r = build("  - type: org.millrace.debian.ostree_boot\n    options:\n      ostree_boot_dir: ../../up\n"
                 "      kernel_path: /k\n      initrd_path: /i\n");
  // The configuration is logged before the path is checked, so the line appears although the stage
  // then fails. The kernel and initrd paths are looked for in this line only.
  EXPECT_TRUE(has(r.err, "OSTree boot configuration: boot_dir=../../up, kernel=/k, initrd=/i"));
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.ostree_boot) failed: failed to create OSTree boot directory: "
                         "path ../../up leaves " + rootfs()))
      << r.err;
  EXPECT_FALSE(fs::exists(host_.path("up")));
}

TEST_P(OSTreeBootAndDeploy, DeployModesWarningsAndBootloaderText) {
  // var starts at 0700 so that a change to 0755 can be seen. The link has an absolute target,
  // which on the host would name the host's own /srv.
  ASSERT_EQ(sh("cd " + img() + " && mkdir -p usr opt var srv && chmod 700 var && ln -s /srv link"), 0);
  auto r = build(R"(  - type: org.millrace.ostree_deploy
    options:
      ostree_repo: /ostree/repo
      ostree_ref: debian/trixie
      immutable_dirs: [usr, /opt, missing, ../../x, link]
      mutable_dirs: [var, usr]
      bootloader: Bootupd
      bootloader_config: "x: 1"
  - type: org.millrace.ostree_deploy
    options:
      bootloader: bootupd
      bootloader_config: "exact text\n"
  - type: org.millrace.ostree_deploy
    options:
      bootloader: bootupd
      bootloader_config: ""
)");
  // Two of the listed directories cannot be changed, yet the build passes: a mode that cannot be
  // set is a warning and not an error.
  expectStagesPassed(r);
  EXPECT_TRUE(has(r.err, "OSTree deployment: repo=/ostree/repo, ref=debian/trixie, mode=ostree, bootloader=Bootupd"));
  EXPECT_TRUE(has(r.err, "Configuring immutable directories"));
  EXPECT_TRUE(has(r.err, "Configuring mutable directories"));
  // usr stands in both lists: it becomes 0555 first and 0755 after, so the mutable list wins.
  EXPECT_EQ(modeOf(rootfs() + "/usr"), 0755u) << "mutable comes after immutable";
  EXPECT_EQ(modeOf(rootfs() + "/opt"), 0555u);
  EXPECT_EQ(modeOf(rootfs() + "/var"), 0755u);
  EXPECT_EQ(modeOf(rootfs() + "/srv"), 0555u) << "a link is followed inside the tree";
  // The two failures differ in kind. For "missing" the mode program was run and failed, while
  // ../../x was refused by its path. The count of 2 below shows that usr, /opt, link and var gave
  // no warning.
  EXPECT_TRUE(has(r.err, "Failed to make missing immutable: failed to change mode with " + mode() + ": exit status 1")) << r.err;
  EXPECT_TRUE(has(r.err, "Failed to make ../../x immutable: path ../../x leaves " + rootfs()));
  EXPECT_EQ(oak::testing::countOf(r.err, "Failed to make"), 2u);
  // Only the second stage wrote the text: case matters and an empty text writes nothing.
  EXPECT_EQ(readText(conf()), "exact text\n");
  EXPECT_EQ(oak::testing::countOf(r.err, "bootupd configuration written"), 1u);
  EXPECT_EQ(readText(stageDir(2, "org.millrace.ostree_deploy") + "/ostree-deploy-completed"),
            "OSTree deploy stage completed");

  // A number among the directories, or the text "true" for a boolean, is refused before the build starts.
  r = build("  - type: org.millrace.ostree_deploy\n    options:\n      immutable_dirs: [usr, 5]\n"
            "  - type: org.millrace.debian.ostree_boot\n    options:\n      bootupd_enable: \"true\"\n");
  EXPECT_EQ(r.exitCode, 1);
  // Problems of all stages are gathered into one error, not just the first. Items count from 1, so
  // the 5 at index 1 is "item 2".
  EXPECT_TRUE(has(r.err, "recipe has 2 problems:\n"
                         "  stage 1 (org.millrace.ostree_deploy): option immutable_dirs: item 2: expected a text, got a number\n"
                         "  stage 2 (org.millrace.debian.ostree_boot): option bootupd_enable: expected a boolean (true or "
                         "false), got a text\n"))
      << r.err;
  EXPECT_TRUE(host_.calls("podman").empty());
}

// The order of the stages matters: the first creates usr/lib/ostree-boot while usr can still be
// written, the second then sets usr to 0555. The deploy stage names no bootloader, so the text of
// the boot stage stays.
TEST_P(OSTreeBootAndDeploy, OrdinaryUserChangesModesWithPrivilege) {
  if (!oak::testing::FakeHost::canRunAsOrdinaryUser()) GTEST_SKIP() << "no ordinary test user";
  ASSERT_EQ(sh("mkdir -p " + img() + "/usr"), 0);
  auto r = build(R"(  - type: org.millrace.debian.ostree_boot
    options:
      bootupd_enable: true
      bootupd_config: "from boot"
  - type: org.millrace.ostree_deploy
    options:
      immutable_dirs: [usr]
)",
                 oak::testing::RunAs::OrdinaryUser);
  expectStagesPassed(r);
  EXPECT_EQ(modeOf(rootfs() + "/usr"), 0555u);
  EXPECT_FALSE(has(r.err, "Failed to make"));
  EXPECT_EQ(readText(conf()), "from boot");
  EXPECT_TRUE(fs::is_directory(rootfs() + "/usr/lib/ostree-boot"));
}

}  // namespace
