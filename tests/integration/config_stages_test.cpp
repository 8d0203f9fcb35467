// The five configuration stages against fake host programs: exact sudo vectors,
// the files written into the tree, markers, error wraps, the proxy probe guard,
// links in the base image that point out of the tree, and the password's path.
#include <filesystem>

#include "system/stages.h"
#include "system/sources.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::system::convertToAptCacherNG;
using oak::testing::readText;
using oak::testing::RunAs;
using oak::testing::RunResult;

namespace {

// Each test writes a recipe fragment and hands it to the base class's build(), then compares what
// the tree, the recorded calls of the fake programs and the tool's stderr say. SetUp gives the
// fake base image old files in the places the stages write to, so a test can tell a replaced file
// from a newly created one. A test that needs another image, or a program that fails, changes img
// or calls host_.respond() before its build().
class ConfigStages : public oak::testing::TreeBuild {
 protected:
  void SetUp() override {
    TreeBuild::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the setup
    // would go on with a host that may not be ready.
    if (IsSkipped()) return;
    // The old values are chosen to be told apart from the stages' output: localtime is a regular
    // file that must become a link, and timezone has mode 0600 so that a later 0644 proves a chmod
    // ran. The sources file under sources.list.d must survive untouched.
    ASSERT_EQ(sh("cd " + host_.dir() +
                 " && mkdir -p img/etc/apt/sources.list.d img/etc/default img/tmp img/var/tmp img/usr/share/zoneinfo" +
                 " && echo base > img/etc/apt/sources.list.d/debian.sources && echo old > img/etc/localtime" +
                 " && echo Old/Zone > img/etc/timezone && chmod 600 img/etc/timezone" +
                 " && echo 'nameserver 127.0.0.1' > img/etc/resolv.conf"),
              0);
  }

  // Stage types here are named without their "org.millrace.debian." prefix.
  std::string stageDir(size_t i, const std::string& type) const {
    // The index counts from zero in recipe order, while the tool's error messages count from one:
    // stageDir(0, "apt") belongs to "stage 1 (org.millrace.debian.apt)".
    return TreeBuild::stageDir(i, "org.millrace.debian." + type);
  }

  // Stages prepare a file as temp_<name> in the work directory before sudo cp puts it into the
  // tree. rfind with position 0 matches at the start of the name alone: it returns 0 for
  // temp_locale and npos for a name without that prefix.
  void expectNoTempFiles() {
    for (const auto& e : fs::directory_iterator(host_.workDir()))
      EXPECT_NE(e.path().filename().string().rfind("temp_", 0), 0u) << e.path();
  }
};
OAK_TREE_BUILD_IN_BOTH_MODES(ConfigStages);

// Runs the stages in one recipe, so that the order of the commands across stage borders is checked
// along with their results. The package less is listed twice on purpose: the duplicate is passed
// on to apt-get and counted in the log.
TEST_P(ConfigStages, AllFiveStagesConfigureTheTree) {
  auto r = build(R"(  - type: org.millrace.debian.sources
    options:
      mirror: https://mirror.example/debian
      components: [main, contrib]
      additional_sources:
        - "deb  https://extra.example/debian trixie main"
        - "deb-src https://extra.example/debian trixie main"
  - type: org.millrace.debian.apt
    options:
      packages: [less, locales, less]
      update: true
      clean: true
  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice:
            uid: 1500
            gid: 1600
            groups: [sudo, adm]
            comment: Alice
  - type: org.millrace.debian.locale
    options:
      language: de_DE.UTF-8
      additional_locales: [en_US.UTF-8, de_DE]
  - type: org.millrace.debian.timezone
    options:
      timezone: Europe/Berlin
)");
  expectStagesPassed(r);

  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main contrib\n");
  // A deb line is split into fields and joined again when its URL is rewritten, so the two spaces
  // after "deb" in the recipe come out as one.
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/additional-0.list"),
            "deb http://127.0.0.1:3142/HTTPS///extra.example/debian trixie main\n");
  // A deb-src line keeps its direct URL even with a proxy named. File numbers follow the position
  // in additional_sources, from zero.
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/additional-1.list"),
            "deb-src https://extra.example/debian trixie main\n");
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/debian.sources"), "base\n") << "base image files stay";
  // The language comes first, then the additional locales in recipe order. The charset column is
  // added to each name as it stands, so de_DE without a suffix also gets UTF-8.
  EXPECT_EQ(readText(rootfs() + "/etc/locale.gen"), "de_DE.UTF-8 UTF-8\nen_US.UTF-8 UTF-8\nde_DE UTF-8\n");
  EXPECT_EQ(readText(rootfs() + "/etc/default/locale"), "LANG=de_DE.UTF-8\n");
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "Europe/Berlin\n") << "an existing file gets the new content";
  EXPECT_EQ(linkTarget(rootfs() + "/etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin") << "the old file is replaced";
  // cp onto an existing file keeps that file's mode, so etc/timezone would stay at 0600 and be
  // unreadable to ordinary users without the chmod that follows the copy.
  for (const char* f : {"etc/apt/sources.list", "etc/apt/sources.list.d/additional-0.list", "etc/locale.gen",
                        "etc/default/locale", "etc/timezone"})
    EXPECT_EQ(modeOf(rootfs() + "/" + f), 0644u) << f << " (etc/timezone was 0600)";
  EXPECT_TRUE(host_.calls("curl").empty()) << "a named proxy is not probed";

  const std::string root = rootfs();
  auto tmp = [&](const char* name) { return host_.workDir() + "/temp_" + name; };
  // Comparing the whole vector pins order and count as well as text: an additional, missing or
  // moved command fails the test. The apt-get calls are expected with Net::Needed, the user and
  // locale programs without it. The rm has to come before ln -s, which refuses a name that already
  // exists.
  EXPECT_EQ(stageLines(), (std::vector<std::string>{
                             "sudo mkdir -p -m 755 " + root + "/etc/apt/sources.list.d",
                             "sudo cp " + tmp("sources.list") + " " + root + "/etc/apt/sources.list",
                             "sudo chmod 644 " + root + "/etc/apt/sources.list",
                             "sudo cp " + tmp("additional-0.list") + " " + root + "/etc/apt/sources.list.d/additional-0.list",
                             "sudo chmod 644 " + root + "/etc/apt/sources.list.d/additional-0.list",
                             "sudo cp " + tmp("additional-1.list") + " " + root + "/etc/apt/sources.list.d/additional-1.list",
                             "sudo chmod 644 " + root + "/etc/apt/sources.list.d/additional-1.list",
                             sandboxed("apt-get update", Net::Needed),
                             sandboxed("apt-get install -y --no-install-recommends less locales less", Net::Needed),
                             sandboxed("apt-get clean", Net::Needed),
                             sandboxed("useradd --create-home --shell /bin/bash --uid 1500 --gid 1600 --comment Alice alice"),
                             sandboxed("usermod --append --groups sudo,adm alice"),
                             "sudo cp " + tmp("locale.gen") + " " + root + "/etc/locale.gen",
                             "sudo chmod 644 " + root + "/etc/locale.gen",
                             sandboxed("locale-gen"),
                             "sudo cp " + tmp("locale") + " " + root + "/etc/default/locale",
                             "sudo chmod 644 " + root + "/etc/default/locale",
                             "sudo cp " + tmp("timezone") + " " + root + "/etc/timezone",
                             "sudo chmod 644 " + root + "/etc/timezone",
                             "sudo rm -f " + root + "/etc/localtime",
                             "sudo rm -f " + root + "/etc/localtime",
                             "sudo ln -s /usr/share/zoneinfo/Europe/Berlin " + root + "/etc/localtime",
                         }));
  // The useradd call is exactly 13 elements after sudo.
  for (const auto& c : calls("sudo")) {
    if (c.args.size() > 2 && c.args[2] == "useradd") {
      EXPECT_EQ(c.args.size(), 13u);
    }
  }

  // The order must match the recipe above, because the loop uses the position in this array as the
  // stage index.
  const std::pair<const char*, const char*> markers[] = {{"sources", "sources stage completed"},
                                                         {"apt", "apt stage completed"},
                                                         {"users", "users stage completed"},
                                                         {"locale", "locale stage completed"},
                                                         {"timezone", "timezone stage completed"}};
  for (size_t i = 0; i < 5; ++i) {
    std::string marker = stageDir(i, markers[i].first) + "/" + markers[i].first + "-completed";
    // The marker text has no newline at the end, unlike the configuration files, and the
    // comparison is exact.
    EXPECT_EQ(readText(marker), markers[i].second) << marker;
    EXPECT_EQ(modeOf(marker), 0644u);
  }
  expectNoTempFiles();

  // These are substrings of the log on stderr. The count of 3 packages includes the repeated less,
  // and with no default_locale given the default in the locale message equals the language.
  for (const char* line : {"msg=\"Installing packages: [less locales less]\"", "msg=\"Installing 3 packages\"",
                           "msg=\"Successfully installed 3 packages\"",
                           "msg=\"Creating user alice with UID: 1500, GID: 1600\"",
                           "msg=\"Creating user: alice (UID: 1500, GID: 1600)\"",
                           "msg=\"Configuring locale: de_DE.UTF-8 (default: de_DE.UTF-8)\"",
                           "msg=\"apt-cacher-ng detected at: http://127.0.0.1:3142 (optional enhancement)\""})
    EXPECT_TRUE(has(r.err, line)) << line << "\n" << r.err;
}

TEST_P(ConfigStages, AptSkipsFlagsAndFailures) {
  // No packages, an empty list, or null flags: skipped, no marker.
  auto r = build(R"(  - type: org.millrace.debian.apt
  - type: org.millrace.debian.apt
    options:
      packages: []
      update: true
  - type: org.millrace.debian.apt
    options:
      packages:
  - type: org.millrace.debian.apt
    options:
      packages: [vim]
      update:
      clean:
)");
  expectStagesPassed(r);
  // A skipped apt stage still gets its directory; is_empty would throw if the path did not exist.
  // What is absent is the marker inside it.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(fs::is_empty(stageDir(i, "apt"))) << i;
  EXPECT_EQ(readText(stageDir(3, "apt") + "/apt-completed"), "apt stage completed");
  EXPECT_EQ(oak::testing::countOf(r.err, "msg=\"No packages specified, skipping apt stage\""), 3u);
  // One command for four stages shows two rules at once: update: true has no effect when the
  // package list is empty, and a flag with a null value counts as false.
  EXPECT_EQ(stageLines(), (std::vector<std::string>{sandboxed("apt-get install -y --no-install-recommends vim", Net::Needed)}));

  // A text for a list, numbers for texts, a quoted true and "yes" for booleans: the
  // build refuses the recipe before it pulls the base image, listing every problem.
  r = build(R"(  - type: org.millrace.debian.apt
    options:
      packages: less
  - type: org.millrace.debian.apt
    options:
      packages: [1, 2]
  - type: org.millrace.debian.apt
    options:
      packages: [vim]
      update: "true"
      clean: yes
)");
  EXPECT_EQ(r.exitCode, 1);
  // Matching the block as one string checks the count, the order and the indentation together. One
  // problem from stage 1, two from stage 2 and two from stage 3 make 5. Within stage 3, clean is
  // reported before update although the recipe has them the other way round, and an unquoted yes
  // is read as text.
  EXPECT_TRUE(has(r.err, "Error: recipe validation failed: recipe has 5 problems:\n"
                         "  stage 1 (org.millrace.debian.apt): option packages: expected a list of texts, got a text\n"
                         "  stage 2 (org.millrace.debian.apt): option packages: item 1: expected a text, got a number\n"
                         "  stage 2 (org.millrace.debian.apt): option packages: item 2: expected a text, got a number\n"
                         "  stage 3 (org.millrace.debian.apt): option clean: expected a boolean (true or false), got a text\n"
                         "  stage 3 (org.millrace.debian.apt): option update: expected a boolean (true or false), got a text\n"))
      << r.err;
  // This can hold only because the log starts afresh with each build: the successful build above
  // had already used the fake programs.
  EXPECT_TRUE(host_.calls("podman").empty()) << host_.callLog();

  // The fake fails for the update subcommand alone. An install would succeed, so its absence from
  // the log below shows that the stage stopped and not that the install failed too.
  host_.respond("apt-get", "[ \"$1\" = update ] && exit 100; exit 0");
  r = build("  - type: org.millrace.debian.apt\n    options:\n      packages: [vim]\n      update: true\n");
  EXPECT_EQ(r.exitCode, 1);
  // Each layer puts its own text in front: the runner names the stage, the stage says "apt
  // execution failed", the step says what it was doing, and the exit status comes last.
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.apt) failed: apt execution failed: failed to update "
                         "package lists: apt-get update failed: exit status 100"))
      << r.err;
  EXPECT_FALSE(has(host_.callLog(), "apt-get install")) << "no install after a failed update";
  EXPECT_FALSE(fs::exists(stageDir(0, "apt") + "/apt-completed"));

  // By now the install has succeeded, yet a failed clean still fails the stage.
  host_.respond("apt-get", "[ \"$1\" = clean ] && exit 3; exit 0");
  r = build("  - type: org.millrace.debian.apt\n    options:\n      packages: [vim]\n      clean: true\n");
  EXPECT_TRUE(has(r.err, "apt execution failed: failed to clean package cache: apt-get clean failed: exit status 3"))
      << r.err;
}

// The empty last argument leaves out the proxy that the other builds name, so the address on port
// 9999 can come from the first stage's apt_cacher_ng option alone. The second stage sets no such
// option and has to find the value the first one left behind.
TEST_P(ConfigStages, ProxyFromTheRecipeCarriesOverToALaterSourcesStage) {
  auto r = build(R"(  - type: org.millrace.debian.sources
    options:
      mirror: http://mirror.example/debian
      apt_cacher_ng: http://127.0.0.1:9999
      components: [main]
  - type: org.millrace.debian.sources
    options:
      mirror: https://mirror.example/debian
      additional_sources: ["deb [arch=amd64]   https://extra.example/debian trixie main"]
)",
                 RunAs::Self, {});
  expectStagesPassed(r);
  EXPECT_TRUE(has(r.err, "msg=\"apt-cacher-ng URL set from recipe: http://127.0.0.1:9999 (optional enhancement)\""))
      << r.err;
  // Two matches, one for each sources stage: the second reports the carried-over proxy as its own.
  EXPECT_EQ(oak::testing::countOf(r.err, "apt-cacher-ng detected at: http://127.0.0.1:9999"), 2u) << r.err;
  // The first stage wrote an http mirror with main alone. The second overwrites that file, and
  // because it gives no components it gets the default main contrib non-free.
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list"),
            "deb http://127.0.0.1:9999/HTTPS///mirror.example/debian trixie main contrib non-free\n")
      << "the second stage's list, through the first stage's proxy";
  // With an option in brackets the line keeps its direct URL, but its run of three spaces is still
  // reduced to one.
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/additional-0.list"),
            "deb [arch=amd64] https://extra.example/debian trixie main\n");
  EXPECT_TRUE(host_.calls("curl").empty()) << host_.callLog();
}

// With no proxy from the recipe or the caller, the sources stage looks for one by running curl
// against a list of candidates. The fake curl records these calls, which keeps the test off the
// network.
TEST_P(ConfigStages, WithoutANamedProxyOnlyTheFakeCurlIsProbed) {
  auto r = build(R"(  - type: org.millrace.debian.sources
    options:
      mirror: https://mirror.example/debian
      additional_sources: ["deb   https://extra.example/debian  trixie main"]
)",
                 RunAs::Self, {});
  expectStagesPassed(r);
  auto probes = host_.calls("curl");
  // ASSERT rather than EXPECT, because urls[0] to urls[3] are read below and a shorter list would
  // be indexed past its end. Four calls also show that the search went through its candidates
  // before giving up.
  ASSERT_EQ(probes.size(), 4u) << host_.callLog();
  std::vector<std::string> urls;
  for (const auto& c : probes) {
    ASSERT_EQ(c.args.size(), 6u);
    // Both time limits matter: without them a candidate that accepts no connection, or accepts and
    // then stays silent, could hold up the build.
    EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 5),
              (std::vector<std::string>{"-s", "--connect-timeout", "5", "--max-time", "10"}));
    urls.push_back(c.args[5]);
  }
  // The host part of the first and the last candidate is not fixed here, so just the scheme and
  // the port are checked. The two in between are constant names and are compared in full.
  EXPECT_TRUE(urls[0].starts_with("http://") && urls[0].ends_with(":3142")) << urls[0];
  EXPECT_EQ(urls[1], "http://localhost:3142");
  EXPECT_EQ(urls[2], "http://apt-cacher-ng:3142");
  EXPECT_TRUE(urls[3].starts_with("http://") && urls[3].ends_with(":3142")) << urls[3];
  EXPECT_TRUE(has(r.err, "msg=\"apt-cacher-ng not detected, using direct repository URLs\"")) << r.err;
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list"),
            "deb https://mirror.example/debian trixie main contrib non-free\n");
  EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list.d/additional-0.list"),
            "deb   https://extra.example/debian  trixie main\n")
      << "without a proxy the line is written as given";
}

// The default mirror is a property of the built binary, so the test asks for it and checks
// whichever of the two behaviours this build has.
TEST_P(ConfigStages, SourcesWithoutAMirrorUseTheBuiltInDefaultOrSayWhy) {
  auto r = build("  - type: org.millrace.debian.sources\n");
  const std::string mirror(oak::system::defaultMirror());
  if (mirror.empty()) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.sources) failed: sources configuration failed: no "
                           "default mirror configured: set the stage's mirror option or build with "
                           "OAKRUNE_DEFAULT_MIRROR"))
        << r.err;
    // The missing mirror is noticed before anything is written; the base image has no sources.list
    // of its own that could be found here instead.
    EXPECT_FALSE(fs::exists(rootfs() + "/etc/apt/sources.list"));
  } else {
    expectStagesPassed(r);
    // The mirror's address is not known to the test, so the expected line is made with the tool's
    // own conversion. This checks that the stage applies it, while the conversion's result is
    // pinned with literal text in the other tests.
    EXPECT_EQ(readText(rootfs() + "/etc/apt/sources.list"),
              "deb " + convertToAptCacherNG(mirror, kProxy) + " trixie main contrib non-free\n");
  }
}

// Covers users without details, recipes that name nobody, a failing useradd, and values refused
// before the build starts. The later builds replace the fake useradd's behaviour with another
// respond().
TEST_P(ConfigStages, UsersVectorsSkipsAndFailures) {
  // As a real useradd would: the account's ids are what the tree's /etc/passwd then says.
  host_.respond("useradd", "u=\"${@: -1}\"; echo \"$u:x:1001:1002::/home/$u:/bin/bash\" >> " + rootfs() + "/etc/passwd");
  // Users are expected under users.users. The second stage has one level too few, so alice is not
  // seen as a user; the third has a null value and the fourth no options at all. These three
  // create nobody and still pass.
  auto r = build(R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          bob:
  - type: org.millrace.debian.users
    options:
      users:
        alice:
          uid: 1500
  - type: org.millrace.debian.users
    options:
      users:
  - type: org.millrace.debian.users
)");
  expectStagesPassed(r);
  // No ids: useradd chooses them; an empty comment is still an element.
  auto sudo = calls("sudo");
  // Collects the argument vectors as run inside the sandbox. inSandbox() gives an empty vector for
  // a call that is not a sandboxed program, hence the check before argv[0] is read.
  std::vector<std::vector<std::string>> useradds;
  for (const auto& c : sudo)
    if (auto argv = inSandbox(c); !argv.empty() && argv[0] == "useradd") useradds.push_back(argv);
  ASSERT_EQ(useradds.size(), 1u) << "one level of users creates nobody:\n" << host_.callLog();
  // Compared as a vector because the empty comment is an element of its own; in a line joined with
  // spaces it would show merely as a double space. Without ids in the recipe there is no --uid or
  // --gid.
  EXPECT_EQ(useradds[0], (std::vector<std::string>{"useradd", "--create-home", "--shell", "/bin/bash", "--comment", "",
                                                   "bob"}));
  EXPECT_EQ(stageLines().size(), 1u) << "neither groups nor password: one command";
  // Unlike a skipped apt stage, a users stage with nobody to create still writes its marker.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(readText(stageDir(i, "users") + "/users-completed"), "users stage completed");
  EXPECT_TRUE(has(r.err, "msg=\"No users specified, skipping users stage\"")) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Creating user bob with UID: chosen by useradd, GID: chosen by useradd\"")) << r.err;
  // These ids are in neither the recipe nor the command. They come from the passwd line the fake
  // useradd appended, so the stage has to read the tree's file after the call.
  EXPECT_TRUE(has(r.err, "msg=\"User bob has UID: 1001, GID: 1002\"")) << r.err;

  // alice has a group and a password, so a successful useradd would be followed by usermod and
  // chpasswd. Their absence shows that the first failure ends the stage.
  host_.respond("useradd", "exit 9");
  r = build(R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice:
            groups: [a]
            password: pw
)");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.users) failed: failed to create user alice: useradd "
                         "failed: exit status 9"))
      << r.err;
  EXPECT_FALSE(has(host_.callLog(), "usermod")) << host_.callLog();
  EXPECT_FALSE(has(host_.callLog(), "chpasswd"));
  // The first build of this test left a marker at the same stage index, so this also relies on a
  // new work tree for each build.
  EXPECT_FALSE(fs::exists(stageDir(0, "users") + "/users-completed"));

  // Makes useradd succeed again, so that the refusals below cannot be caused by the program.
  host_.respond("useradd", "exit 0");
  // An unquoted 1000 as a YAML key is taken as the user name "1000" and refused by the name rule.
  // useradd's options accept ids and names side by side, and an all-digit name could be mistaken
  // for an id by other tools.
  r = build("  - type: org.millrace.debian.users\n    options:\n      users:\n        users:\n          1000:\n"
            "            shell: /bin/sh\n");
  EXPECT_TRUE(has(r.err, "  stage 1 (org.millrace.debian.users): option users: user name \"1000\" is not valid: "))
      << r.err;
  r = build("  - type: org.millrace.debian.users\n    options:\n      users:\n        users:\n          alice:\n"
            "            uid: \"1500\"\n");
  // The quotes make the value a text. It is refused with its full path in the options and is not
  // converted to the number 1500.
  EXPECT_TRUE(has(r.err, "  stage 1 (org.millrace.debian.users): option users: users.users.alice.uid: expected a whole "
                         "number, got a text\n"))
      << r.err;
  EXPECT_TRUE(host_.calls("podman").empty()) << "refused before the pull";

  // A newline in a password would add a line to chpasswd's input (root:NEWROOT), a colon
  // in a group name a field to /etc/group: refused before anything runs, the text unshown.
  r = build(R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice:
            password: "pw-line1\nroot:NEWROOT"
            groups: ["adm:x"]
)");
  EXPECT_EQ(r.exitCode, 1);
  // The raw string hands \n to YAML as two characters, and YAML's double quotes turn them into a
  // real line break. The group problem is listed before the password problem although the recipe
  // has the password first, and groups[0] counts from zero.
  EXPECT_TRUE(has(r.err, "recipe has 2 problems:\n"
                         "  stage 1 (org.millrace.debian.users): option users: users.users.alice.groups[0]: must not "
                         "contain ':'\n"
                         "  stage 1 (org.millrace.debian.users): option users: users.users.alice.password: must not "
                         "contain a line break\n"))
      << r.err;
  // The message gives the option's path and the rule it broke. Quoting the value would put the
  // password into the terminal and any saved build log.
  EXPECT_FALSE(has(r.err, "NEWROOT"));
  EXPECT_TRUE(host_.calls("podman").empty());
  EXPECT_FALSE(has(host_.callLog(), "chpasswd"));
}

// Runs the same recipe once with success and once with a failing chpasswd, since error output is
// the likelier place for options to be printed, and applies the same scan to both.
TEST_P(ConfigStages, PasswordOnlyEverReachesChpasswdStdin) {
  // Quotes, a dollar sign, spaces and a backslash would be changed by a shell or an unescaping
  // step on the way. In this raw string \n is a backslash and an n, not a line break.
  const std::string password = R"(Pa55 "w" $HOME \n 'q')";
  // In YAML's single quotes a backslash has no special meaning and '' stands for one quote, so
  // ''q'' followed by the closing quote decodes to 'q' and the value equals the password above.
  const std::string stages = R"(  - type: org.millrace.debian.users
    options:
      users:
        users:
          carol:
            password: 'Pa55 "w" $HOME \n ''q'''
            groups: [audio]
)";
  auto scan = [&](const RunResult& r, const std::string& what) {
    EXPECT_FALSE(has(r.out, password)) << what;
    EXPECT_FALSE(has(r.err, password)) << what << "\n" << r.err;
    // The full password could slip past the search if it were printed escaped or quoted
    // differently. Its first four characters contain nothing that escaping would alter.
    EXPECT_FALSE(has(r.err, "Pa55")) << what;
    size_t chpasswd = 0;
    for (const auto& c : calls()) {
      // Command lines are checked for every recorded call, chpasswd included, because other local
      // users can usually read a process's arguments.
      EXPECT_FALSE(has(c.line(), "Pa55")) << what << ": " << c.line();
      bool isChpasswd = inSandbox(c) == std::vector<std::string>{"chpasswd"};
      if (isChpasswd) {
        ++chpasswd;
        // chpasswd reads one name:password pair per line, so the text must arrive unchanged and
        // end with exactly one newline.
        EXPECT_EQ(c.stdinData, "carol:" + password + "\n");
      } else if (c.program == "sudo" || c.program == "podman" || c.program == "curl") {
        EXPECT_FALSE(has(c.stdinData, "Pa55")) << what << ": " << c.line();
      }
    }
    // Without this count the scan would also pass if the password had not been set at all.
    EXPECT_EQ(chpasswd, 1u) << what;
  };

  auto r = build(stages);
  expectStagesPassed(r);
  scan(r, "successful users stage");

  // A failing password step prints the stage's options in the error block.
  host_.respond("chpasswd", "exit 4");
  r = build(stages);
  EXPECT_TRUE(has(r.err, "failed to create user carol: password setting failed: exit status 4")) << r.err;
  // The password key is left out of the printed options altogether, while groups stays. The exact
  // map shows that the rest is still there to help with the failure.
  EXPECT_TRUE(has(r.err, "Stage options: map[users:map[users:map[carol:map[groups:[audio]]]]]")) << r.err;
  scan(r, "failing users stage");

  // The validate command has output of its own, apart from the build's, so it is checked
  // separately on both streams.
  auto v = host_.run({"validate", "recipe.yml"});
  EXPECT_FALSE(has(v.out + v.err, "Pa55")) << v.out << v.err;
}

// Shows that language and default_locale have separate defaults: with default_locale alone,
// locale.gen gets en_US.UTF-8 while LANG becomes de_DE.UTF-8. An empty timezone is treated like a
// missing one and gives UTC.
TEST_P(ConfigStages, LocaleAndTimezoneDefaultsAndFailures) {
  auto r = build(R"(  - type: org.millrace.debian.locale
    options:
      default_locale: de_DE.UTF-8
  - type: org.millrace.debian.timezone
    options:
      timezone: ""
)");
  expectStagesPassed(r);
  EXPECT_EQ(readText(rootfs() + "/etc/locale.gen"), "en_US.UTF-8 UTF-8\n");
  EXPECT_EQ(readText(rootfs() + "/etc/default/locale"), "LANG=de_DE.UTF-8\n");
  EXPECT_EQ(readText(rootfs() + "/etc/timezone"), "UTC\n");
  EXPECT_EQ(linkTarget(rootfs() + "/etc/localtime"), "/usr/share/zoneinfo/UTC");
  EXPECT_EQ(readText(stageDir(0, "locale") + "/locale-completed"), "locale stage completed");
  EXPECT_EQ(readText(stageDir(1, "timezone") + "/timezone-completed"), "timezone stage completed");

  // locale-gen fails: the new locale.gen stays, the default locale is not written.
  host_.respond("locale-gen", "exit 2");
  r = build("  - type: org.millrace.debian.locale\n    options:\n      language: fr_FR.UTF-8\n");
  // locale.gen has to be in place before locale-gen reads it, so a failure here comes after the
  // first write and before the second, as the next two checks show.
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.locale) failed: locale configuration failed: locale-gen "
                         "failed: exit status 2"))
      << r.err;
  EXPECT_EQ(readText(rootfs() + "/etc/locale.gen"), "fr_FR.UTF-8 UTF-8\n");
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/default/locale")) << "a fresh tree per build";

  // A tree without etc: the copy into place fails and the temp file is gone.
  ASSERT_EQ(sh("rm -rf " + host_.path("img/etc")), 0);
  // With etc missing, cp has no directory to write to and exits with 1. The temp file already
  // exists by then, so this path needs its own cleanup.
  r = build("  - type: org.millrace.debian.timezone\n    options:\n      timezone: Europe/Berlin\n");
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.timezone) failed: timezone configuration failed: failed "
                         "to write timezone: failed to copy file with " + mode() + ": exit status 1"))
      << r.err;
  expectNoTempFiles();
}

TEST_P(ConfigStages, LinksInTheBaseImageNeverLeadOutOfTheTree) {
  // Host files the base image's links point at; none may change.
  const std::string hostLocaleGen = host_.writeFile("host/locale.gen", "host locale.gen\n");
  const std::string hostTimezone = host_.writeFile("host/timezone", "host timezone\n");
  const std::string hostSources = host_.writeFile("host/sources.list", "host sources\n");
  const std::string hostDefault = host_.path("host/default");
  fs::create_directories(hostDefault);
  // Mode 0600 makes a stray chmod visible: if chmod 644 followed a link out of the tree, the
  // contents could stay the same while the mode changed.
  for (const auto& f : {hostLocaleGen, hostTimezone, hostSources}) fs::permissions(f, fs::perms(0600));
  // Relative link climbing out (../../../ from work/rootfs/etc reaches the sandbox), absolute
  // links to host paths, and a whole directory linked out. Inside the tree the absolute
  // targets exist as directories, so the writes land there.
  const std::string img = host_.path("img");
  // The image gets its own copy of the host directory's path, so an absolute target has somewhere
  // to land inside the tree. ln -sf is needed for etc/timezone, which exists already, and
  // etc/default must be removed first or ln would create the link inside it.
  ASSERT_EQ(sh("cd " + img + " && mkdir -p host ./" + host_.dir() + "/host/default && rm -rf etc/default" +
               " && ln -s ../../../host/locale.gen etc/locale.gen && ln -sf " + hostTimezone + " etc/timezone" +
               " && ln -s " + hostDefault + " etc/default && ln -s " + hostSources + " etc/apt/sources.list" +
               " && rm etc/localtime && ln -s " + hostTimezone + " etc/localtime"),
            0);
  auto r = build(R"(  - type: org.millrace.debian.sources
    options:
      mirror: https://mirror.example/debian
  - type: org.millrace.debian.locale
  - type: org.millrace.debian.timezone
    options:
      timezone: Europe/Berlin
)");
  expectStagesPassed(r);
  EXPECT_EQ(readText(hostLocaleGen), "host locale.gen\n");
  EXPECT_EQ(readText(hostTimezone), "host timezone\n");
  EXPECT_EQ(readText(hostSources), "host sources\n");
  EXPECT_TRUE(fs::is_empty(hostDefault)) << "nothing written into a host directory";
  for (const auto& f : {hostLocaleGen, hostTimezone, hostSources}) EXPECT_EQ(modeOf(f), 0600u) << f;

  // The writes landed where the installed system sees those links lead.
  const std::string inTree = rootfs() + host_.dir();
  // In the installed system, ".." at the root stays at the root. From /etc,
  // ../../../host/locale.gen therefore means /host/locale.gen, which is rootfs/host/locale.gen
  // here.
  EXPECT_EQ(readText(rootfs() + "/host/locale.gen"), "en_US.UTF-8 UTF-8\n");
  EXPECT_EQ(readText(inTree + "/host/timezone"), "Europe/Berlin\n");
  EXPECT_EQ(readText(inTree + "/host/default/locale"), "LANG=en_US.UTF-8\n");
  EXPECT_EQ(readText(inTree + "/host/sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main contrib non-free\n");
  // localtime is handled differently from the written files: rm and ln -s replace the link itself,
  // so its old target is not followed at all.
  EXPECT_EQ(linkTarget(rootfs() + "/etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_EQ(linkTarget(rootfs() + "/etc/locale.gen"), "../../../host/locale.gen") << "the link itself stays";
}

// A link the tool cannot examine with its own rights (below a 0700 directory) is
// still resolved inside the tree: root's write would follow it otherwise.
TEST_P(ConfigStages, LinksBelowDirectoriesTheToolCannotReadStayInTheTree) {
  if (!oak::testing::FakeHost::canRunAsOrdinaryUser()) GTEST_SKIP() << "no ordinary test user";
  const std::string hostTimezone = host_.writeFile("host/timezone", "host timezone\n");
  const std::string img = host_.path("img");
  // The target's directory is created inside the image, but the file is not. After chmod 0700 on
  // etc, an ordinary user cannot look at etc/timezone directly, so the tool needs another way to
  // learn that it is a link.
  ASSERT_EQ(sh("cd " + img + " && mkdir -p ./" + host_.dir() + "/host && ln -sf " + hostTimezone +
               " etc/timezone && chmod 0700 etc"),
            0);
  auto r = build("  - type: org.millrace.debian.timezone\n", RunAs::OrdinaryUser);
  expectStagesPassed(r);
  EXPECT_EQ(readText(hostTimezone), "host timezone\n");
  // hostTimezone is an absolute path, so putting rootfs() in front gives the place the link means
  // when the tree is the root. UTC is the default, as the recipe gives no timezone.
  EXPECT_EQ(readText(rootfs() + hostTimezone), "UTC\n");
}

}  // namespace

// A FIFO, socket or device where the tool writes or reads would hang a root-run cp
// or be written through: the stage fails at once, naming the path as the system sees it.
TEST_P(ConfigStages, SpecialFilesAtWrittenPathsFailAtOnce) {
  // Opening a FIFO for writing blocks until a reader opens it, so a cp started on this path would
  // wait without end. The check has to come before the command is run.
  ASSERT_EQ(sh("rm -f " + img() + "/etc/timezone && mkfifo " + img() + "/etc/timezone"), 0);
  auto r = build("  - type: org.millrace.debian.timezone\n    options:\n      timezone: Europe/Berlin\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "stage 1 (org.millrace.debian.timezone) failed: timezone configuration failed: failed to "
                         "write timezone: failed to copy file with " + mode() + ": not a regular file: /etc/timezone"))
      << r.err;
  EXPECT_FALSE(has(host_.callLog(), "/etc/timezone")) << "no root-run command touched it:\n" << host_.callLog();

  // A link inside the tree leading to a FIFO is refused the same way, by the link's name.
  ASSERT_EQ(sh("rm -f " + img() + "/etc/timezone && mkfifo " + img() + "/tmp/fifo && ln -s /tmp/fifo " + img() +
               "/etc/locale.gen"),
            0);
  r = build("  - type: org.millrace.debian.locale\n");
  // The link's target /tmp/fifo is looked up inside the tree. The message names /etc/locale.gen,
  // the path the stage was asked to write, not the FIFO behind it.
  EXPECT_TRUE(has(r.err, "failed to write locale.gen: failed to copy file with " + mode() + ": not a regular file: /etc/locale.gen"))
      << r.err;
  // The search text has a hyphen, so it matches the program and not the file locale.gen.
  EXPECT_FALSE(has(host_.callLog(), "locale-gen")) << host_.callLog();
}

// The sandbox's mount points: a link at /proc, /dev or /etc would have bwrap create or
// mount through it, so the program is refused; the host resolver goes in only over a
// regular /etc/resolv.conf (a dangling link, as minbase images may have, gets none).
TEST_P(ConfigStages, SandboxMountPointsAndTheResolver) {
  // The process id keeps parallel test runs apart. The path is outside the tree and must not exist
  // yet, since its appearance is the sign that something was created through the link.
  const std::string canary = "/tmp/oak-canary-" + std::to_string(::getpid());
  ASSERT_EQ(sh("rm -f " + img() + "/etc/resolv.conf && ln -s ../run/systemd/resolve/stub-resolv.conf " + img() +
               "/etc/resolv.conf"),
            0);
  host_.install({"apt-get"});
  auto r = build("  - type: org.millrace.debian.apt\n    options:\n      packages: [vim]\n");
  expectStagesPassed(r);
  // A missing resolver does not fail the stage. The command is expected without Net::Needed,
  // unlike in the other apt tests, and a message on stderr tells the user why name lookups may
  // fail.
  EXPECT_EQ(stageLines(), (std::vector<std::string>{sandboxed("apt-get install -y --no-install-recommends vim")}));
  EXPECT_TRUE(has(r.err, "/etc/resolv.conf in the tree is not a regular file: apt-get runs without the host's name "
                         "service"))
      << r.err;

  // The link dangles on purpose: creating a directory or mount point at /proc would follow it and
  // bring the canary into being on the host.
  ASSERT_EQ(sh("rm -rf " + img() + "/proc && ln -s " + canary + " " + img() + "/proc"), 0);
  r = build("  - type: org.millrace.debian.locale\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "locale configuration failed: cannot run locale-gen in the sandbox: /proc in the tree is not "
                         "a directory"))
      << r.err;
  // The refusal comes before bwrap is started, so no mount is attempted. The canary check below
  // confirms the same from the file system's side.
  EXPECT_FALSE(has(host_.callLog(), "bwrap")) << host_.callLog();
  EXPECT_FALSE(fs::exists(canary));
}

// Without bubblewrap the build stops before it pulls anything; it never falls back to a chroot.
TEST_P(ConfigStages, MissingBubblewrapFailsTheBuildAtStart) {
  // Removes the fake from the test's own bin directory. The checks on podman and sudo below show
  // that the search for bwrap comes before the first command with an effect.
  fs::remove(host_.path("bin/bwrap"));
  auto r = build("  - type: org.millrace.debian.locale\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "Error: build failed: bwrap was not found: the image's programs run in its sandbox; install "
                         "the package bubblewrap\n"))
      << r.err;
  EXPECT_TRUE(host_.calls("podman").empty()) << host_.callLog();
  EXPECT_TRUE(calls("sudo").empty()) << host_.callLog();
}
