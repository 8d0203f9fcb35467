// The privilege mode of a build: how auto, the option and the environment choose,
// the one-line errors of a host that cannot do the mode (before anything is
// pulled), and the privileged vectors of a build in each mode.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakehost.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::Call;
using oak::testing::FakeHost;
using oak::testing::lines;
using oak::testing::RunResult;

namespace {

// Refuses only calls whose first argument is -n, the way sudo does when it would have to ask for a
// password.
const char* const kNoSudo = R"([ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; })";
// One range in the form getsubids prints: index, user, first id, count. It covers 100000 to
// 165535, as 100000 + 65536 - 1 = 165535. $1 must be the user, so a leading -g has to be shifted
// off before this runs.
const char* const kSubids = R"(echo "0: $1 100000 65536")";

// The error texts name the user, so the expected ones are built from the real account. A uid
// without a passwd entry, as in some containers, falls back to its number.
std::string me() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::to_string(::getuid());
}

// A host that could run either mode: fake sudo, uidmap's programs and util-linux's.
void userNamespaceHost(FakeHost& host, bool sudoWorks) {
  // Sets up a complete host first, and a case then breaks one thing in it, so an error can be put
  // down to that one change.
  host.install({"sudo", "newuidmap", "newgidmap", "getsubids", "unshare", "nsenter"});
  if (!sudoWorks) host.respond("sudo", kNoSudo);
  // With -g shifted away, user and group queries give the same range. The semicolon matters: a
  // query without -g makes the test false and must still print.
  host.respond("getsubids", R"([ "$1" = -g ] && shift; )" + std::string(kSubids));
}

}  // namespace

// Each case builds the same recipe on its own fake host. A case either names the mode that must be
// chosen or the error that must stop the build, and the error cases also check that no podman call
// and no work directory came before it.
TEST(Privilege, ModeChoiceAndHostErrorsComeBeforeAnythingIsPulled) {
  struct Case {
    std::string name;
    bool sudoWorks;
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string chosen;  // "sudo" / "userns", or empty when the build must stop with `error`
    std::string error;
    // Runs after the complete host is set up, so an answer given here replaces the working one.
    // The default does nothing, which lets the plain cases leave it out.
    std::function<void(FakeHost&)> breakHost = [](FakeHost&) {};
  };
  const std::string user = me();
  // A named mode is never swapped for the other: "no newgidmap" has working sudo and must still
  // fail. Missing ids are found both when getsubids exits 1 and when it exits 0 but prints
  // nothing. "${*: -1}" is the last argument, so the two cases testing it for "cat" let the trial
  // run with "true" pass and break only the process that holds the namespace open.
  const std::vector<Case> cases = {
      {"auto with working sudo", true, {}, {}, "sudo", ""},
      {"auto without sudo", false, {}, {}, "userns", ""},
      {"the environment", true, {}, {{"OAKRUNE_PRIVILEGE", "userns"}}, "userns", ""},
      {"the option over the environment", true, {"--privilege", "sudo"}, {{"OAKRUNE_PRIVILEGE", "userns"}}, "sudo",
       ""},
      {"auto named", false, {"--privilege=auto"}, {}, "userns", ""},
      {"a bad option", true, {"--privilege", "root"}, {}, "",
       "invalid --privilege \"root\": want auto, sudo or userns"},
      {"a bad environment value", true, {}, {{"OAKRUNE_PRIVILEGE", "fakeroot"}}, "",
       "invalid OAKRUNE_PRIVILEGE \"fakeroot\": want auto, sudo or userns"},
      {"sudo without working sudo", false, {"--privilege", "sudo"}, {}, "",
       "--privilege sudo needs sudo without a password, but \"sudo -n true\" failed (exit status 1): use "
       "--privilege userns, or allow this user passwordless sudo"},
      {"no newuidmap", false, {}, {}, "",
       "newuidmap was not found: builds without sudo map the subordinate ids with it; install the package uidmap",
       [](FakeHost& h) { fs::remove(h.path("bin/newuidmap")); }},
      {"no newgidmap", true, {"--privilege", "userns"}, {}, "",
       "newgidmap was not found: builds without sudo map the subordinate ids with it; install the package uidmap",
       [](FakeHost& h) { fs::remove(h.path("bin/newgidmap")); }},
      {"no subordinate user ids", false, {}, {}, "",
       "no subordinate user ids for " + user + " in /etc/subuid: add a range, e.g. sudo usermod --add-subuids "
       "100000-165535 --add-subgids 100000-165535 " + user,
       [](FakeHost& h) { h.respond("getsubids", R"([ "$1" = -g ] || exit 1; shift; )" + std::string(kSubids)); }},
      {"no subordinate group ids", false, {}, {}, "",
       "no subordinate group ids for " + user + " in /etc/subgid: add a range, e.g. sudo usermod --add-subuids "
       "100000-165535 --add-subgids 100000-165535 " + user,
       [](FakeHost& h) { h.respond("getsubids", R"([ "$1" = -g ] && exit 0; )" + std::string(kSubids)); }},
      {"user namespaces refused", false, {}, {}, "",
       "user namespaces are refused here (unshare: unshare failed: Operation not permitted): the kernel setting "
       "user.max_user_namespaces allows them, or, in a container, its seccomp profile (it must permit unshare and "
       "clone of a user namespace)",
       [](FakeHost& h) {
         // Answers every unshare call, so already the trial run fails, and its stderr is what the
         // error quotes in brackets.
         h.respond("unshare", "echo 'unshare: unshare failed: Operation not permitted' >&2; exit 1");
       }},
      {"a namespace that does not start", false, {}, {}, "", "build failed: the user namespace did not start",
       [](FakeHost& h) { h.respond("unshare", "[ \"${*: -1}\" = cat ] && exit 1"); }},
      // Hung before it could read its input: ended, not waited for.
      {"a namespace that hangs as it starts", false, {}, {}, "", "build failed: the user namespace did not start",
       [](FakeHost& h) { h.respond("unshare", "[ \"${*: -1}\" = cat ] && exec sleep 600"); }},
      {"a mapping refused", false, {}, {}, "",
       "the subordinate ids of " + user + " could not be mapped: newuidmap: write to uid_map failed: Operation not "
       "permitted\nunshare: newuidmap failed",
       [](FakeHost& h) {
         // The trial run fails here too, but the newuidmap text leads to the error about ids and
         // not to the one about refused namespaces. Both lines must reach the message.
         h.respond("unshare", "echo 'newuidmap: write to uid_map failed: Operation not permitted' >&2; "
                              "echo 'unshare: newuidmap failed' >&2; exit 1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    userNamespaceHost(host, c.sudoWorks);
    host.install({"podman"});
    // podman fails at once, so even a build whose mode is settled ends with exit code 1. That is
    // why the exit code is checked the same way for every case, and the chosen mode is read from
    // the output instead.
    host.respond("podman", "exit 125");
    c.breakHost(host);
    host.writeFile("r.yml", "name: r\nbase-image: oak-test/base:1\nstages:\n  - type: org.millrace.debian.timezone\n"
                            "output:\n  formats: [raw]\n");
    std::vector<std::string> args = c.options;
    // The privilege option stands before the "build" subcommand, so it is tested as an option of
    // the whole program.
    args.insert(args.end(), {"build", "--json", "--work-dir", host.workDir(), "r.yml"});
    RunResult r = host.run(args, c.env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // With --json the standard output must parse as one document for a failed build too; the
    // messages go to stderr.
    auto doc = nlohmann::json::parse(r.out);
    if (c.chosen.empty()) {
      if (c.error.find('\n') == std::string::npos) {
        // The newline after the text makes sure that nothing follows the message on its line.
        EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
      } else {
        // The mapping's own words are passed on as unshare said them.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      }
      EXPECT_EQ(doc["error"], c.error);
      EXPECT_EQ(doc["failed_step"], "privilege");
      EXPECT_FALSE(doc.contains("privilege"));
      EXPECT_TRUE(host.calls("podman").empty()) << host.callLog();
      EXPECT_FALSE(fs::exists(host.workDir())) << "nothing is made before the mode is settled";
    } else {
      // The mode is reported although the build fails later at podman, so it is recorded as soon
      // as it is chosen.
      EXPECT_EQ(doc["privilege"], c.chosen) << r.out;
      EXPECT_NE(r.err.find("🔑 Privilege: " + c.chosen + "\n"), std::string::npos) << r.err;
      // A "cat" run under unshare is the process that keeps the namespace alive. It must exist in
      // userns mode and must not be started in sudo mode.
      const bool holder = host.callLog().find("unshare --map-auto --map-root-user cat") != std::string::npos;
      EXPECT_EQ(holder, c.chosen == "userns") << host.callLog();
    }
  }
}

// Whole builds through the fake runtime: the same recipe in each mode, a stage
// that writes through the TreeWriter, one that runs a program of the image, the
// stage cache and the disk image.
class PrivilegedBuild : public oak::testing::ImageSandbox {
 protected:
  // The directory tree has to be complete before packImage(), and both have to come after the base
  // setup. As in any fixture, a skip in the base only leaves the base's function, so it is asked
  // for here.
  void SetUp() override {
    ImageSandbox::SetUp();
    if (IsSkipped()) return;
    host_.install({"qemu-img", "losetup", "parted", "mkfs.ext4", "mount", "umount", "partx", "grub-install",
                   "grub-mkimage", "mkfs.vfat", "mmd", "mcopy", "curl"});
    // Makes every download fail, so the result cannot depend on the network.
    host_.respond("curl", "exit 7");
    host_.installReal("grub-editenv");  // the loop-less path's grubenv
    host_.respond("podman", oak::testing::exportingRuntime(
                                R"([{"Os":"linux","Architecture":"amd64","Size":1,"Digest":"sha256:base"}])"));
    ASSERT_EQ(sh("mkdir -p " + img() + "/etc/default " + img() + "/tmp " + img() + "/var/tmp " + img() +
                 "/usr/share/zoneinfo " + img() + "/proc " + img() + "/dev && touch " + img() +
                 "/usr/share/zoneinfo/UTC"),
              0);
    packImage();
    host_.writeFile("recipe.yml", "name: box\nbase-image: oak-test/base:1\nstages:\n"
                                  "  - type: org.millrace.debian.timezone\n    options:\n      timezone: UTC\n"
                                  "  - type: org.millrace.debian.locale\n"
                                  "output:\n  formats: [raw]\n  size: 400M\n  loopless: true\n");
  }
  // Removes the work directory and the call log but keeps the cache. So the calls a test reads
  // belong to its latest build, while stages stored by an earlier one can be restored. A test that
  // needs a cold build removes the cache itself.
  RunResult build(const std::string& mode) {
    // The log directory is made again with mode 777, so that fakes running under another user can
    // still write their calls to it.
    sh("rm -rf " + host_.workDir() + " " + host_.path("calls") + " && mkdir -m 777 " + host_.path("calls"));
    return host_.run({"build", "--json", "--allow-placeholder", "--privilege", mode, "--cache-dir",
                      host_.path("cache"), "--work-dir", host_.workDir(), "recipe.yml"},
                     {{"APT_CACHER_NG_URL", "http://127.0.0.1:3142"}});
  }
  // Calls of `program` whose vector holds `word`.
  std::vector<Call> callsWith(const std::string& program, const std::string& word) const {
    // Compares whole arguments, so "tar" does not match "/x/container.tar". The break counts a
    // call once even if the word appears in it twice.
    std::vector<Call> out;
    for (const auto& c : host_.calls(program))
      for (const auto& a : c.args)
        if (a == word) {
          out.push_back(c);
          break;
        }
    return out;
  }
};

// Runs the recipe cold with sudo, cold with userns, then warm with sudo. The first two must take
// the same number of privileged steps, and the third must be able to use what the second stored.
TEST_F(PrivilegedBuild, EveryPrivilegedStepGoesThroughTheModesOnePrefix) {
  userNamespaceHost(host_, true);

  auto r = build("sudo");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["privilege"], "sudo");
  EXPECT_TRUE(host_.calls("nsenter").empty()) << host_.callLog();
  EXPECT_TRUE(host_.calls("unshare").empty()) << host_.callLog();
  // One unpack of the base, plus a store and a listing for each of the two stages: 1 + 2 * 2 = 5.
  EXPECT_EQ(callsWith("sudo", "tar").size(), 5u) << "unpack, and a cache store and its listing per stage:\n"
                                                 << host_.callLog();
  EXPECT_EQ(callsWith("sudo", "bwrap").size(), 1u) << host_.callLog();
  // "sudo -n true" only tests whether sudo works and has no counterpart under nsenter, so it is
  // taken off before the two modes are compared.
  const size_t privilegedCalls = host_.calls("sudo").size() - 1;  // all but "sudo -n true"

  // Cold again in the other mode: the cache was emptied, the key is the same.
  fs::remove_all(host_.path("cache"));
  // Without the emptied cache the stages would be restored and not run, and the count of steps
  // could not match the sudo build's.
  r = build("userns");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["privilege"], "userns");
  EXPECT_EQ(lines(host_.calls("sudo")), std::vector<std::string>{}) << "userns asked for: no sudo at all";
  // The first call tries whether a mapping works at all, the second starts the process whose
  // namespace the later steps join. A third would mean that some step made a namespace of its own.
  EXPECT_EQ(lines(host_.calls("unshare")),
            (std::vector<std::string>{"unshare --map-auto --map-root-user true",
                                      "unshare --map-auto --map-root-user cat"}));
  // Every privileged step joins the one namespace of the build.
  std::set<std::string> targets;
  // The vector is --target, the holder's pid, --user, --, then the command, hence at least five
  // arguments. Collecting the pids in a set shows whether all steps went into the same namespace.
  for (const auto& c : host_.calls("nsenter")) {
    ASSERT_GE(c.args.size(), 5u) << c.line();
    EXPECT_EQ(c.args[0], "--target");
    EXPECT_EQ(c.args[2], "--user");
    EXPECT_EQ(c.args[3], "--");
    targets.insert(c.args[1]);
  }
  EXPECT_EQ(targets.size(), 1u) << host_.callLog();
  EXPECT_EQ(host_.calls("nsenter").size(), privilegedCalls) << "the same steps as with sudo:\n" << host_.callLog();
  const std::string prefix = "nsenter --target " + *targets.begin() + " --user -- ";
  auto logged = host_.callLog();
  // Owners are restored by number, since names in the image need not exist on the host. LC_ALL=C
  // keeps tar's messages untranslated, which matters because its error lines are read to tell
  // refused device nodes from real failures.
  EXPECT_NE(logged.find(prefix + "env LC_ALL=C tar --numeric-owner --same-owner -p --xattrs --xattrs-include=* -xf " +
                        host_.workDir() + "/container.tar -C " + rootfs() + "\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(prefix + "bwrap --bind " + rootfs() + " / --proc /proc --dev /dev"), std::string::npos)
      << logged;
  // Loop-less: no loop device, no mount, no grub-install on a device.
  for (const char* program : {"losetup", "mount", "umount", "partx", "grub-install"})
    EXPECT_TRUE(host_.calls(program).empty()) << program << ":\n" << logged;
  EXPECT_NE(r.err.find("Building the image without a loop device"), std::string::npos) << r.err;
  EXPECT_EQ(oak::testing::readText(rootfs() + "/etc/timezone"), "UTC\n");
  // The holder is gone with the build.
  EXPECT_NE(::kill(std::stoi(*targets.begin()), 0), 0);

  // A warm build in sudo mode restores what the userns build stored.
  r = build("sudo");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto warm = nlohmann::json::parse(r.out);
  // Both stages must come from the cache although the mode changed. So the privilege mode must not
  // be part of the cache key, and an archive stored from the namespace has to be usable with sudo.
  for (const auto& stage : warm["stage_timings"]) EXPECT_EQ(stage["cached"], true) << r.out;
}

// A failed stage's tips name what the privileged steps went through: sudo, or the
// user namespace and the ids it maps.
TEST_F(PrivilegedBuild, FailedStageTipsFitTheMode) {
  userNamespaceHost(host_, true);
  // locale-gen belongs to the second stage, so the timezone stage passes first and the failure is
  // reported as 2/2.
  host_.respond("locale-gen", "exit 1");
  const std::string sudoTip = "msg=\"  3. Verify sudo access for file operations\"\n";
  const std::string usernsTip =
      "msg=\"  3. Verify the user namespace for file operations (subordinate ids in /etc/subuid and /etc/subgid)\"\n";
  // The cache is kept between the rounds, yet the locale stage must fail in both. Each round
  // counts both tips, so a tip of the wrong mode fails the test as much as a missing one.
  for (const std::string mode : {"sudo", "userns"}) {
    SCOPED_TRACE(mode);
    auto r = build(mode);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Stage: 2/2 (org.millrace.debian.locale)"), std::string::npos) << r.err;
    EXPECT_EQ(oak::testing::countOf(r.err, sudoTip), mode == "sudo" ? 1u : 0u) << r.err;
    EXPECT_EQ(oak::testing::countOf(r.err, usernsTip), mode == "userns" ? 1u : 0u) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["privilege"], mode) << r.out;
  }
}

// tar ends with status 2 in both halves, so the status alone cannot decide. The first build passes
// because its stderr holds nothing but mknod refusals and tar's closing line; the second adds one
// other error and must fail.
TEST_F(PrivilegedBuild, DeviceNodesAreSkippedWithOneWarningOtherTarErrorsFail) {
  userNamespaceHost(host_, false);
  const std::string refusals = "echo 'tar: ./dev/null: Cannot mknod: Operation not permitted' >&2; "
                               "echo 'tar: ./dev/zero: Cannot mknod: Operation not permitted' >&2; ";
  // The spaces around $* let -xf match as a whole argument, also at either end. tar runs on the
  // same arguments first, so the tree is filled before the messages are added. Calls without -xf,
  // such as storing to the cache, are not touched.
  host_.respond("tar", R"(case " $* " in *" -xf "*) tar "$@"; )" + refusals +
                           "echo 'tar: Exiting with failure status due to previous errors' >&2; exit 2;; esac");
  auto r = build("auto");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two refusal lines give one warning with the number 2, not a warning for each node.
  EXPECT_EQ(oak::testing::countOf(r.err, "Skipped 2 device nodes of the image: a user namespace cannot make them"), 1u)
      << r.err;

  // The two mknod refusals are still there, so this checks that they do not hide the one error
  // that matters.
  host_.respond("tar", R"(case " $* " in *" -xf "*) tar "$@"; )" + refusals +
                           "echo 'tar: ./etc/x: Cannot open: Permission denied' >&2; exit 2;; esac");
  fs::remove_all(host_.path("cache"));  // so the base is unpacked again
  r = build("auto");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(nlohmann::json::parse(r.out)["error"].get<std::string>().find("failed to extract tar: exit status 2"),
            std::string::npos)
      << r.out;
  // A failed unpack must not also claim that nodes were skipped, which would read as if the build
  // had gone on.
  EXPECT_EQ(r.err.find("Skipped"), std::string::npos) << r.err;
}
