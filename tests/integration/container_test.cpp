// Base image import against a fake runtime: the exact runtime vectors, the tree
// unpacked with its owners and special bits, clean-up, and every failure path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/logger.h"
#include "base/strings.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::Call;
using oak::testing::FakeHost;
using oak::testing::lines;
using oak::testing::RunResult;

namespace {

// Runs the build command in a sandbox with a scripted container runtime, then compares the
// unpacked tree, the recorded runtime and sudo calls and the error log with exact expectations.
// The fixture makes a small image tree and packs it; the scripted runtime hands that archive out
// on export, and the build unpacks it into rootfs. The recipe names a stage type that does not
// exist, so even a build that gets through extraction ends with exit code 1, and the error text
// tells how far it came. A test that changes the image tree must pack it again before building.
constexpr const char* kImage = "oak-test/base:1";

// A build whose only stage fails at once: it ends at the stage, after extraction.
const std::string kRecipe = "name: container-test\nbase-image: oak-test/base:1\nstages:\n" +
                            std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n";

// Answers for a runtime that knows the image; the export is the sandbox's image.tar.
const std::string kRuntime = oak::testing::exportingRuntime(
    R"([{"Id":"sha256:feed","Digest":"sha256:d1","Size":4096.7,"Os":"linux","Architecture":"amd64"}])");

// The log line as the key=value format writes it.
std::string logLine(const std::string& level, const std::string& msg) {
  // The message goes through the program's own quoting, so expectations with spaces, quotes or
  // newlines match the log as written.
  return "level=" + level + " msg=" + oak::base::quoteLogValue(msg);
}

// The defaults are ids that no test expects, so a path that cannot be read fails a comparison with
// 0 (root) instead of passing by accident.
struct Owner {
  uid_t uid = 99999;
  gid_t gid = 99999;
};
Owner ownerOf(const std::string& path) {
  // lstat reads a link itself, so the owner of a link's target is not reported in its place.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

// Adds the runtime's answers, the recipe and a packed image to the sandbox. The members before_
// and after_ hold the clock readings around the latest build, which containerName() needs, so
// build() has to run first.
class ContainerImport : public oak::testing::ImageSandbox {
 protected:
  void SetUp() override {
    ImageSandbox::SetUp();  // as root: the image holds root-owned setuid files
    // A skip in the base SetUp returns from that function alone; without this check the root-only
    // commands below would still run.
    if (IsSkipped()) return;
    host_.respond("podman", kRuntime);
    host_.writeFile("recipe.yml", kRecipe);
    // A small image: a setuid-root program, a file of uid 1000, tmp and var/tmp.
    ASSERT_EQ(sh("cd " + host_.dir() + " && mkdir -p img/usr/bin img/home/u img/tmp img/var/tmp/cache && " +
                 "echo su > img/usr/bin/su && chmod 4755 img/usr/bin/su && " +
                 "echo wall > img/usr/bin/wall && chgrp 5 img/usr/bin/wall && chmod 2755 img/usr/bin/wall && " +
                 "echo data > img/home/u/notes && chown -R 1000:1000 img/home/u && " +
                 "chmod 755 img/tmp img/var/tmp img/var/tmp/cache"),
              0);
    packImage();
  }

  // Takes the clock on both sides of the run; the container name carries a time in seconds that
  // has to fall between the two readings, ends included.
  RunResult build() {
    before_ = std::time(nullptr);
    auto r = host_.run({"build", "--work-dir", host_.workDir(), "recipe.yml"});
    after_ = std::time(nullptr);
    return r;
  }

  // The container name the run used, checked against the clock around it.
  std::string containerName() const {
    // Finds the first create call, whose four arguments are create, --name, the name and the
    // image. For oak-1700000000 the text after the four characters of the prefix gives 1700000000,
    // which is compared with the two clock readings.
    for (const auto& c : host_.calls("podman")) {
      if (c.args.size() == 4 && c.args[0] == "create") {
        long n = std::stol(c.args[2].substr(4));
        EXPECT_EQ(c.args[2].rfind("oak-", 0), 0u);
        EXPECT_GE(n, before_);
        EXPECT_LE(n, after_);
        return c.args[2];
      }
    }
    // Without a create call the test is marked as failed and an empty name is returned, so the
    // caller goes on and its own comparisons fail as well.
    ADD_FAILURE() << "no create call:\n" << host_.callLog();
    return "";
  }

  std::string archive() const { return host_.workDir() + "/container.tar"; }

  std::time_t before_ = 0, after_ = 0;
};

TEST_F(ContainerImport, UnpacksTheImageKeepingOwnersAndSpecialBits) {
  auto r = build();
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(oak::testing::kStopped), std::string::npos) << r.err;

  EXPECT_EQ(modeOf(rootfs() + "/usr/bin/su"), 04755u);
  EXPECT_EQ(ownerOf(rootfs() + "/usr/bin/su").uid, 0u);
  EXPECT_EQ(modeOf(rootfs() + "/usr/bin/wall"), 02755u);
  EXPECT_EQ(ownerOf(rootfs() + "/usr/bin/wall").gid, 5u);
  EXPECT_EQ(ownerOf(rootfs() + "/home/u/notes").uid, 1000u);
  EXPECT_EQ(ownerOf(rootfs() + "/home/u/notes").gid, 1000u);
  EXPECT_EQ(ownerOf(rootfs()).uid, 0u);
  EXPECT_EQ(ownerOf(rootfs()).gid, 0u);
  EXPECT_EQ(oak::testing::readText(rootfs() + "/home/u/notes"), "data\n");
  EXPECT_EQ(modeOf(rootfs() + "/tmp"), 01777u);
  EXPECT_EQ(modeOf(rootfs() + "/var/tmp"), 01777u);
  EXPECT_EQ(modeOf(rootfs() + "/var/tmp/cache"), 01777u) << "the mode applies recursively";
  EXPECT_FALSE(fs::exists(archive())) << "the archive is removed after unpacking";

  std::string name = containerName();
  EXPECT_EQ(lines(host_.calls("podman")),
            (std::vector<std::string>{"podman pull oak-test/base:1", "podman inspect oak-test/base:1",
                                      "podman rm " + name,
                                      "podman create --name " + name + " oak-test/base:1", "podman export " + name,
                                      "podman rm " + name}));
  const std::string tarVector = "sudo tar --numeric-owner --same-owner -p --xattrs --xattrs-include=* -xf " +
                                archive() + " -C " + rootfs();
  EXPECT_EQ(lines(host_.calls("sudo")),
            (std::vector<std::string>{"sudo -n true", "sudo rm -rf " + rootfs(), tarVector, "sudo chown root:root " + rootfs(),
                                      "sudo chmod -R 1777 " + rootfs() + "/tmp",
                                      "sudo chmod -R 1777 " + rootfs() + "/var/tmp"}));

  const std::vector<std::pair<std::string, std::string>> logs = {
      {"info", "Getting container info for: oak-test/base:1"},
      {"info", "Pulling image: oak-test/base:1"},
      {"info", "Image pulled successfully"},
      {"info", "Inspecting image: oak-test/base:1"},
      {"info", "Container info: linux/amd64, Size: 4096 bytes"},
      {"info", "Extracting container: oak-test/base:1 to " + rootfs()},
      {"info", "Cleaning up existing target directory: " + rootfs()},
      {"info", "Extracting image: oak-test/base:1 to " + rootfs()},
      {"info", "Using container name: " + name},
      {"info", "Cleaning up any existing container: " + name},
      {"info", "Creating container with command: [podman create --name " + name + " oak-test/base:1]"},
      {"info", "Container created successfully: " + name},
      {"info", "Exporting container with command: [podman export " + name + "]"},
      {"info", "Creating tar file: " + archive()},
      {"info", "Container export completed successfully"},
      {"info", "Extracting tar file " + archive() + " to " + rootfs()},
      {"info", "Running tar command: [" + tarVector + "]"},
      {"info", "Tar extraction completed successfully"},
      {"info", "Fixing ownership for chroot operations"},
      {"info", "Ownership fixed successfully"},
      {"info", "Fixing permissions for critical directories"},
      {"info", "Container cleanup completed"},
      {"info", "Tar file cleanup completed"},
      {"info", "Image extraction completed"},
      {"info", "Container extraction completed successfully"},
      {"info", "Base container extracted successfully"},
  };
  size_t pos = 0;
  for (const auto& [level, msg] : logs) {
    size_t at = r.err.find(logLine(level, msg), pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << msg << "\n" << r.err;
    pos = at;
  }
  EXPECT_EQ(r.err.find("level=warning"), std::string::npos) << r.err;
}

TEST_F(ContainerImport, ASecondBuildReplacesTheRootOwnedTree) {
  ASSERT_EQ(build().exitCode, 1);
  // The stale file is made as root inside the unpacked tree; it can vanish only if the second
  // build clears the directory instead of unpacking over it.
  ASSERT_EQ(sh("touch " + rootfs() + "/stale"), 0);
  ASSERT_EQ(build().exitCode, 1);
  EXPECT_FALSE(fs::exists(rootfs() + "/stale"));
  EXPECT_EQ(modeOf(rootfs() + "/usr/bin/su"), 04755u);
}

TEST_F(ContainerImport, TempDirLinkedOutOfTheTreeLeavesTheHostAlone) {
  // Both directories start with mode 700, so a chmod to 1777 that escaped the tree would show in
  // modeOf() below.
  ASSERT_EQ(sh("mkdir -m 700 " + host_.path("outside") + " " + host_.path("outside2")), 0);

  // tmp points at a host directory by absolute path: inside the tree that path
  // runs through tmp itself, so it cannot be resolved and only a warning remains.
  ASSERT_EQ(sh("cd " + host_.path("img") + " && rm -rf tmp && ln -s " + host_.path("outside") + " tmp"), 0);
  packImage();
  auto r = build();
  ASSERT_EQ(r.exitCode, 1) << r.err;
  // The link's target on the host keeps its mode, while the build reports the link as a warning
  // and goes on to the end of the extraction.
  EXPECT_EQ(modeOf(host_.path("outside")), 0700u);
  EXPECT_NE(r.err.find("level=warning msg=\"Failed to fix tmp permissions: too many levels of symbolic links"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(logLine("info", "Image extraction completed")), std::string::npos) << "only a warning";

  // var/tmp climbs out by a relative link: it lands on the tree's own copy of that path.
  ASSERT_EQ(sh("cd " + host_.path("img") + " && rm tmp && mkdir -p tmp ." + host_.path("outside2") +
               " && rm -rf var/tmp && ln -s ../../../../../../../.." + host_.path("outside2") + " var/tmp"),
            0);
  packImage();
  r = build();
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(modeOf(host_.path("outside2")), 0700u);
  // The mode arrives on the tree's own copy of the path, which shows the link was followed inside
  // rootfs and not merely skipped.
  EXPECT_EQ(modeOf(rootfs() + host_.path("outside2")), 01777u);
  EXPECT_EQ(r.err.find("level=warning"), std::string::npos) << r.err;
  // Checks the paths handed to chmod as well as the outcome: the last argument has to start with
  // rootfs and a slash, so a link already resolved to a host path would be caught.
  for (const auto& c : host_.calls("sudo")) {
    if (c.args[0] == "chmod") {
      EXPECT_EQ(c.args.back().rfind(rootfs() + "/", 0), 0u) << c.line();
    }
  }
}

TEST_F(ContainerImport, FailingStepsStopWithTheirMessageAndLeaveNoDebris) {
  struct Case {
    const char* what;
    std::string runtime;  // answers of the fake runtime for this case
    std::string error;    // the whole chain below "failed to extract base container: "
    std::string errorLog;
    std::vector<std::string> lastCalls;  // the runtime's calls after inspect; NAME is the container
    // The container and the archive go on every way out, a failed step included.
  };
  const std::string prefix = "failed to extract container: failed to extract image: ";
  const Case cases[] = {
      {"create",
       R"(case $1 in inspect) echo '[{"Os":"linux"}]';; create) echo "Error: creating container storage: boom"; exit 125;; esac)",
       prefix + "failed to create container: exit status 125, output: Error: creating container storage: boom\n",
       logLine("error", "Container creation failed: exit status 125, output: Error: creating container storage: boom\n"),
       {"rm NAME", "create --name NAME oak-test/base:1"}},
      {"export",
       R"(case $1 in inspect) echo '[{"Os":"linux"}]';; export) echo partial; echo "Error: disk full" >&2; exit 1;; esac)",
       prefix + "failed to export container: exit status 1", logLine("error", "Container export failed: exit status 1"),
       {"rm NAME", "create --name NAME oak-test/base:1", "export NAME", "rm NAME"}},
      {"tar",
       R"(case $1 in inspect) echo '[{"Os":"linux"}]';; export) echo "this is no archive";; esac)",
       prefix + "failed to extract tar: exit status 2, output: ", "level=error msg=\"Tar extraction failed: exit status 2, output: ",
       {"rm NAME", "create --name NAME oak-test/base:1", "export NAME", "rm NAME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.install({"sudo", "podman"});
    host.respond("podman", c.runtime);
    host.writeFile("recipe.yml", kRecipe);
    auto r = host.run({"build", "--work-dir", host.workDir(), "recipe.yml"});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("failed to extract base container: " + c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.errorLog), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(host.workDir() + "/container.tar"));
    EXPECT_TRUE(fs::is_directory(host.workDir() + "/rootfs"));
    EXPECT_TRUE(fs::is_empty(host.workDir() + "/rootfs")) << "tar's garbage input writes nothing either";

    auto calls = host.calls("podman");
    ASSERT_GE(calls.size(), 2u);
    std::vector<std::string> after;
    std::string name;
    for (size_t i = 2; i < calls.size(); ++i) {
      auto& a = calls[i].args;
      if (a[0] == "create") name = a[2];
      after.push_back(oak::base::join(a, " "));
    }
    std::vector<std::string> want;
    for (auto w : c.lastCalls) {
      for (size_t p; (p = w.find("NAME")) != std::string::npos;) w.replace(p, 4, name);
      want.push_back(w);
    }
    EXPECT_EQ(after, want) << "a created container is removed after a failed step";
    EXPECT_EQ(r.err.find("level=info msg=\"Image extraction completed\""), std::string::npos);
  }
}

TEST_F(ContainerImport, StepsAfterTheUnpackingOnlyWarn) {
  // No var/tmp in the image, a chown that sudo refuses, and a runtime that cannot
  // remove the container: each only warns, and the archive is still deleted.
  ASSERT_EQ(sh("rm -rf " + host_.path("img/var/tmp")), 0);
  packImage();
  host_.respond("chown", "echo 'chown: not permitted'; exit 1");
  host_.respond("podman", "[ \"$1\" = rm ] && { echo 'Error: container is busy'; exit 2; }\n" + kRuntime);
  auto r = build();
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(oak::testing::kStopped), std::string::npos) << r.err;
  for (const char* msg : {"Failed to fix ownership: exit status 1, output: chown: not permitted\n",
                          "Failed to fix var/tmp permissions: exit status 1",
                          "Failed to cleanup container: exit status 2, output: Error: container is busy\n"})
    EXPECT_NE(r.err.find(logLine("warning", msg)), std::string::npos) << msg << "\n" << r.err;
  EXPECT_EQ(r.err.find("Failed to fix tmp permissions"), std::string::npos) << r.err;
  EXPECT_EQ(modeOf(rootfs() + "/tmp"), 01777u);
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_NE(r.err.find(logLine("info", "Tar file cleanup completed")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(logLine("info", "Container extraction completed successfully")), std::string::npos) << r.err;
}

TEST_F(ContainerImport, ArchiveThatCannotBeWrittenStopsBeforeTheExport) {
  // A directory where the archive belongs, in a work directory an earlier build made.
  ASSERT_EQ(sh("mkdir -p " + archive() + " && : > " + host_.workDir() + "/.lock"), 0);
  auto r = build();
  ASSERT_EQ(r.exitCode, 1) << r.err;
  const std::string cause = "open " + archive() + ": is a directory";
  EXPECT_NE(r.err.find("failed to extract container: failed to extract image: failed to write tar file: " + cause),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(logLine("error", "Failed to write tar file: " + cause)), std::string::npos) << r.err;
  auto calls = lines(host_.calls("podman"));
  ASSERT_FALSE(calls.empty());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].rfind("podman create --name oak-", 0), 0u) << host_.callLog();
  EXPECT_EQ(calls.back().rfind("podman rm oak-", 0), 0u) << "the created container is removed again";
  EXPECT_EQ(host_.callLog().find("export"), std::string::npos) << host_.callLog();
}

TEST_F(ContainerImport, PullFailuresCarryTheRuntimesOutput) {
  // The one pull of a build, before the inspect.
  host_.respond("podman", R"(case $1 in
  pull) echo "Error: initializing source: manifest unknown"; exit 125;;
esac)");
  auto r = build();
  ASSERT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to extract base container: failed to get container info: failed to pull image: "
                       "failed to pull image: exit status 125, output: Error: initializing source: manifest unknown\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines(host_.calls("podman")), std::vector<std::string>{"podman pull oak-test/base:1"});

  // A failing inspect carries its prefix twice; output that is no array is a parse error.
  host_.respond("podman", "[ \"$1\" = inspect ] && { echo '[]'; echo 'Error: no such image' >&2; exit 125; }");
  r = build();
  ASSERT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to extract base container: failed to get container info: failed to inspect image: "
                       "failed to inspect image: exit status 125"),
            std::string::npos)
      << r.err;
  host_.respond("podman", "[ \"$1\" = inspect ] && echo '{\"Id\":\"x\"}'");
  r = build();
  ASSERT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to get container info: failed to inspect image: failed to parse inspect output: "),
            std::string::npos)
      << r.err;
}

TEST_F(ContainerImport, RuntimeIsPodmanWhenPresentElseDocker) {
  host_.install({"docker"});
  host_.respond("docker", kRuntime);
  ASSERT_EQ(build().exitCode, 1);
  EXPECT_EQ(host_.calls("podman").size(), 6u);
  EXPECT_TRUE(host_.calls("docker").empty());

  FakeHost dockerOnly;
  dockerOnly.install({"sudo", "docker"});
  dockerOnly.respond("docker", kRuntime);
  dockerOnly.writeFile("recipe.yml", kRecipe);
  ASSERT_EQ(sh("cp " + host_.path("image.tar") + " " + dockerOnly.path("image.tar")), 0);
  auto r = dockerOnly.run({"build", "--work-dir", dockerOnly.workDir(), "recipe.yml"});
  ASSERT_EQ(r.exitCode, 1) << r.err;
  auto calls = lines(dockerOnly.calls("docker"));
  ASSERT_EQ(calls.size(), 6u) << dockerOnly.callLog();
  EXPECT_EQ(calls[3].rfind("docker create --name oak-", 0), 0u);
  EXPECT_EQ(modeOf(dockerOnly.workDir() + "/rootfs/usr/bin/su"), 04755u);

  FakeHost none;
  none.install({"sudo"});
  none.writeFile("recipe.yml", kRecipe);
  r = none.run({"build", "--work-dir", none.workDir(), "recipe.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to extract base container: no container runtime (podman/docker) available"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// An interrupt that stops the container's removal halfway: the removal runs again
// before the tool exits, and no stage starts on the tree.
TEST_F(ContainerImport, InterruptDuringTheContainersRemovalStillRemovesItAndStartsNoStage) {
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    sh("rm -rf " + host_.path("exported") + " " + host_.path("interrupted") + " " + host_.path("calls") +
       " && mkdir -m 777 " + host_.path("calls"));
    host_.respond("podman", std::string(R"(if [ "$1" = rm ] && [ -e "$FAKE_HOST_DIR/exported" ] && [ ! -e "$FAKE_HOST_DIR/interrupted" ]; then
  touch "$FAKE_HOST_DIR/interrupted"; kill -)") + signal + R"( $PPID; sleep 2; exit 1
fi
[ "$1" = export ] && touch "$FAKE_HOST_DIR/exported"
)" + kRuntime);
    auto r = build();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(has(r.err, std::string("build interrupted by SIG") + signal)) << r.err;
    EXPECT_FALSE(has(r.err, "Executing stage")) << r.err;
    EXPECT_TRUE(has(r.err, "Container cleanup completed")) << r.err;
    const std::string name = containerName();
    size_t removals = 0;
    for (const auto& c : host_.calls("podman")) removals += c.args.size() == 2 && c.args[0] == "rm" && c.args[1] == name;
    EXPECT_EQ(removals, 3u) << "the leftover check, the stopped removal and the one that finished:\n"
                            << host_.callLog();
  }
}

// Once exported the container is not needed: it is removed while the archive is
// unpacked (the unpack holds on until the removal is done, or 30 s passed), and the
// tree is whole all the same.
TEST_F(ContainerImport, TheExportedContainerIsRemovedWhileItsArchiveIsUnpacked) {
  host_.respond("podman", std::string(R"([ "$1" = rm ] && [ -e "$FAKE_HOST_DIR/exported" ] && touch "$FAKE_HOST_DIR/removed"
[ "$1" = export ] && touch "$FAKE_HOST_DIR/exported"
)") + kRuntime);
  host_.respond("tar", R"(for _ in $(seq 300); do
  [ -e "$FAKE_HOST_DIR/removed" ] && { touch "$FAKE_HOST_DIR/unpack-saw-it"; break; }; sleep 0.1
done)");
  auto r = build();
  ASSERT_TRUE(has(r.err, std::string(oak::testing::kStopped))) << r.err;
  EXPECT_TRUE(fs::exists(host_.path("unpack-saw-it"))) << "the container was removed only after the unpack:\n"
                                                        << host_.callLog();
  EXPECT_EQ(oak::testing::readText(rootfs() + "/home/u/notes"), "data\n");
  EXPECT_EQ(modeOf(rootfs() + "/usr/bin/su"), 04755u);
  EXPECT_TRUE(has(r.err, "Container cleanup completed")) << r.err;
}

}  // namespace
