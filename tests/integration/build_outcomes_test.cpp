// What a whole build guarantees about its outcome, through the binary against fake
// host programs: any failing disk step fails the build and leaves no image and the
// --output file untouched; the JSON document is all of standard output in every
// outcome; interrupts at each acquired resource leave nothing behind; the work
// directory is locked, must be the caller's, and a dead build's journal is released.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/owners.h"
#include "base/proc_stat.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::countOf;
using oak::testing::readText;
using oak::testing::RunResult;

namespace {

class BuildOutcome : public oak::testing::ImageBuild {
 protected:
  void SetUp() override {
    ImageBuild::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(sh("cd " + img() + " && mkdir -p etc boot tmp var/tmp && echo box > etc/hostname"), 0);
    packImage();
    host_.writeFile("recipe.yml", R"(name: box
base-image: oak-test/base:1
stages:
  - type: org.millrace.qemu
    options:
      formats: [qcow2]
      size: 1M
output:
  formats: [raw]
)");
  }

  RunResult build(std::vector<std::string> options = {}) const {
    std::vector<std::string> args = {"build", "--work-dir", host_.workDir()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("recipe.yml");
    return host_.run(args);
  }
  std::string work(const std::string& relative) const { return host_.workDir() + "/" + relative; }
  std::string image() const { return work("output/box.img"); }
  void resetCalls() const { sh("rm -rf " + host_.path("calls") + " && mkdir " + host_.path("calls")); }

  // Nothing of the build is left: no archive, no journal, no container, the loop
  // device detached when it was attached and the mount undone when it was made.
  void expectNothingLeft(const RunResult& r, bool attached, bool mounted) const {
    EXPECT_FALSE(fs::exists(work("container.tar")));
    EXPECT_FALSE(fs::exists(work(".held"))) << readText(work(".held"));
    const std::string log = host_.callLog();
    std::smatch m;
    if (std::regex_search(log, m, std::regex("podman create --name (oak-[0-9]+-[0-9]+-[0-9]+) "))) {
      EXPECT_NE(log.find("podman rm " + m[1].str() + "\n", m.position()), std::string::npos) << log << r.err;
    }
    EXPECT_EQ(countOf(log, "sudo losetup -d " + std::string(kLoop) + "\n"), attached ? 1u : 0u) << log;
    EXPECT_EQ(countOf(log, " --mount -- umount " + work("mount") + "\n"), mounted ? 1u : 0u) << log;
    EXPECT_EQ(r.out.find("Build completed"), std::string::npos);
  }
};

// Each disk step failing, in both modes: status 1, the step's error, no image at the
// image path, the existing --output file untouched, one JSON document.
TEST_F(BuildOutcome, EveryDiskStepFailureFailsTheBuild) {
  struct Case {
    const char* program;
    const char* answer;
    const char* error;
  };
  const Case cases[] = {
      {"losetup", "exit 0", "failed to set up loop device: losetup printed no device"},
      {"parted", "exit 1", "failed to create partition table: exit status 1"},
      {"mkfs.ext4", "exit 1", "failed to format partition: exit status 1"},
      {"mount", "exit 32", "failed to mount partition: exit status 32"},
      {"cp", "[ \"$1\" = -a ] && exit 1; :", "failed to copy rootfs: exit status 1"},
      {"grub-install", "exit 1", "failed to setup minimal bootable system: GRUB installation failed: exit status 1"},
      {"grub-mkimage", "exit 1", "failed to build the UEFI boot loader: exit status 1"},
  };
  const std::string output = host_.writeFile("keep/out.img", "the user's old image\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    resetCalls();
    if (std::string(c.program) == "mount") answerMount(c.answer);
    else host_.respond(c.program, c.answer);
    const std::string message = std::string("build failed: failed to create final image: ") + c.error;

    auto r = build({"--output", output});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_EQ(readText(output), "the user's old image\n");
    const std::string p = c.program;
    // A losetup that names no device leaves nothing attached to release.
    expectNothingLeft(r, p != "losetup", p == "cp" || p == "grub-install" || p == "grub-mkimage");
    resetCalls();

    r = build({"--json", "--output", output});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto doc = nlohmann::json::parse(r.out);  // all of standard output is the one document
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["exit_code"], 1);
    EXPECT_EQ(doc["error"], message);
    EXPECT_EQ(doc["failed_step"], "disk image");
    EXPECT_EQ(doc["stage_timings"].size(), 1u);
    EXPECT_EQ(readText(output), "the user's old image\n");

    // Restore the answer of the working tool.
    fs::remove(host_.path(std::string("responses/") + c.program));
    if (std::string(c.program) == "mount") answerMount();
    if (std::string(c.program) == "losetup") attachAs(kLoop);
    if (std::string(c.program) == "mount") answerMount();
    if (std::string(c.program) == "grub-install") host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
  }
}

TEST_F(BuildOutcome, JsonDocumentInEveryOutcome) {
  const std::string kFailingStage = "name: box\nbase-image: oak-test/base:1\nstages:\n" +
                                    std::string(oak::testing::kStopStage) + "output:\n  formats: [raw]\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* recipe;  // replaces recipe.yml when set
    int exitCode;
    const char* failedStep;
  };
  const Case cases[] = {
      {"success", {}, nullptr, 0, nullptr},
      {"missing recipe", {}, "", 1, "recipe"},
      {"invalid recipe", {}, "name: n\nbase-image: b\nstages: []\n", 1, "recipe"},
      {"unknown stage type", {}, "name: box\nbase-image: oak-test/base:1\nstages:\n  - type: org.millrace.nope\noutput:\n  formats: [raw]\n",
       1, "recipe"},
      {"failing stage", {}, kFailingStage.c_str(), 1, "stage 1 (org.millrace.test.stop)"},
      {"copy", {"--output", "/nonexistent-dir/x.img"}, nullptr, 1, "copy"},
  };
  // Programs of the image step that talk on standard output, as the real ones do: in
  // JSON mode what they say goes to standard error, and standard output is the document.
  host_.respond("mkfs.ext4", "echo 'Creating filesystem with 1310720 4k blocks'");
  host_.respond("qemu-img", "[ \"$1\" = create ] && echo \"Formatting '$4', fmt=$3\" && truncate -s \"$5\" \"$4\"; exit 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string recipe = "recipe.yml";
    if (c.recipe) {
      recipe = "other.yml";
      if (*c.recipe) host_.writeFile(recipe, c.recipe);
    }
    std::vector<std::string> args = {"build", "--json", "--work-dir", host_.workDir()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(recipe);
    auto r = host_.run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
    if (c.exitCode == 0) {
      EXPECT_NE(r.err.find("Creating filesystem with"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Formatting '"), std::string::npos) << r.err;
    }
    EXPECT_EQ(doc["exit_code"], c.exitCode);
    EXPECT_EQ(doc["success"], c.exitCode == 0);
    for (const char* key : {"recipe", "base_image", "stages", "output_formats", "image_path", "work_directory",
                            "build_time", "duration_seconds", "stage_timings"})
      EXPECT_TRUE(doc.contains(key)) << key;
    if (c.failedStep) {
      EXPECT_EQ(doc["failed_step"], c.failedStep);
      EXPECT_NE(r.err.find("Error: " + doc["error"].get<std::string>() + "\n"), std::string::npos) << r.err;
    } else {
      EXPECT_FALSE(doc.contains("failed_step"));
      EXPECT_FALSE(doc.contains("error"));
    }
  }
}

// A slow host program at each acquired resource; the interrupt arrives while it runs
// (the fake signals its parent, the tool, and then sleeps).
TEST_F(BuildOutcome, InterruptAtEachResourceLeavesNothing) {
  struct Case {
    const char* where;
    const char* program;
    const char* when;  // the shell test on "$@" that picks the call
    const char* signal;
  };
  const Case cases[] = {
      {"pull", "podman", "[ \"$1\" = pull ]", "INT"},
      {"export", "podman", "[ \"$1\" = export ]", "TERM"},
      {"extraction", "tar", "true", "INT"},
      {"stage", "qemu-img", "[ \"$3\" = qcow2 ]", "HUP"},
      {"qemu-img", "qemu-img", "[ \"$3\" = raw ]", "INT"},
      {"losetup", "losetup", "[ \"$1\" = --find ]", "INT"},
      {"mount", "mount", "true", "TERM"},
      {"cp", "cp", "[ \"$1\" = -a ]", "INT"},
      {"grub-install", "grub-install", "true", "INT"},
  };
  const std::string runtime = oak::testing::exportingRuntime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    resetCalls();
    // The fake outlives any build that forgets it: the check below is that it is gone.
    const std::string pid = "echo $$ > \"$FAKE_HOST_DIR/slow.pid\"; ";
    std::string answer = std::string(c.when) + " && { " + pid + "kill -" + c.signal + " $PPID; exec sleep 600; }\n";
    // An attach cut short: the device is attached, but its name never comes back.
    if (std::string(c.program) == "losetup")
      answer = "case $1 in\n"
               "  --find) touch \"$FAKE_HOST_DIR/attached\"; " + pid + "kill -INT $PPID; exec sleep 600;;\n"
               "  -j) [ -e \"$FAKE_HOST_DIR/attached\" ] && echo \"/dev/loop7: []: ($2)\";;\n"
               "  -d) rm -f \"$FAKE_HOST_DIR/attached\";;\n"
               "esac\nexit 0\n";
    if (std::string(c.program) == "podman") answer += runtime;
    if (std::string(c.program) == "mount") answerMount(answer);
    else host_.respond(c.program, answer);

    fs::remove(host_.path("slow.pid"));
    auto r = build({"--output", host_.path("out.img")});
    EXPECT_TRUE(oak::testing::processGone(host_.path("slow.pid"))) << "the slow child was stopped";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string name = std::string(c.signal) == "INT" ? "SIGINT" : std::string("SIG") + c.signal;
    EXPECT_NE(r.err.find("Error: build interrupted by " + name + "\n"), std::string::npos) << r.err;
    const std::string p = c.program;
    expectNothingLeft(r, p == "losetup" || p == "mount" || p == "cp" || p == "grub-install",
                      p == "cp" || p == "grub-install");
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_FALSE(fs::exists(host_.path("out.img")));
    EXPECT_FALSE(fs::exists(host_.path("attached"))) << "found through the image file and detached";

    fs::remove(host_.path(std::string("responses/") + c.program));
    if (std::string(c.program) == "podman") host_.respond("podman", runtime);
    if (std::string(c.program) == "losetup") attachAs(kLoop);
    if (std::string(c.program) == "mount") answerMount();
    if (std::string(c.program) == "grub-install") host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
  }
}

TEST_F(BuildOutcome, ContainerNamesAreUniquePerBuild) {
  std::set<std::string> names;
  // The builds follow one another directly, so a name made from the time in seconds alone could
  // repeat.
  for (int i = 0; i < 3; ++i) {
    resetCalls();
    auto r = build();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string created;
    for (const auto& call : host_.calls("podman")) {
      // The call reads "create --name NAME", which puts the name at index 2; in "rm NAME" it is at
      // index 1.
      if (call.args[0] == "create") created = call.args[2];
    }
    EXPECT_TRUE(std::regex_match(created, std::regex("oak-[0-9]+-[0-9]+-[0-9]+"))) << created;
    // Removal only ever names this build's own container.
    for (const auto& call : host_.calls("podman")) {
      if (call.args[0] == "rm") {
        EXPECT_EQ(call.args[1], created);
      }
    }
    names.insert(created);
  }
  EXPECT_EQ(names.size(), 3u) << "builds started within the same second still differ";
}

TEST_F(BuildOutcome, LockedWorkDirectoryChangesNothing) {
  fs::create_directories(work("rootfs"));
  host_.writeFile("work/rootfs/marker", "the other build's tree\n");
  const std::string lockPath = work(".lock");
  oak::base::Fd held(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ASSERT_EQ(::write(held.get(), "4242\n", 5), 5);

  for (auto mode : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    resetCalls();
    auto r = build(mode);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: build failed: failed to setup work directory: work directory " + host_.workDir() +
                         " is in use by another build (pid 4242)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readText(work("rootfs/marker")), "the other build's tree\n");
    EXPECT_FALSE(fs::exists(work("stages")));
    EXPECT_EQ(host_.callLog(), "sudo -n true\n") << "no host program ran but the privilege check";
    if (!mode.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.out)["failed_step"], "work directory");
    }
  }
  held.reset();
  EXPECT_EQ(build().exitCode, 0) << "free again once the holder is gone";
}

TEST_F(BuildOutcome, WorkDirectoryMustBeTheCallers) {
  struct Case {
    const char* name;
    std::string setup;  // shell commands making the work directory
    std::string error;
  };
  const std::string w = host_.workDir();
  const std::string advice = ": choose a directory of your own with --work-dir";
  const Case cases[] = {
      {"another owner", "mkdir -m 755 " + w + " && chown 65534 " + w,
       "work directory " + w + " belongs to another user (uid 65534)" + advice},
      {"group writable", "mkdir -m 775 " + w, "work directory " + w + " is writable by group or others (mode 0775)" + advice},
      {"others writable", "mkdir -m 1777 " + w, "work directory " + w + " is writable by group or others (mode 1777)" + advice},
      {"a link", "mkdir " + host_.path("elsewhere") + " && ln -s " + host_.path("elsewhere") + " " + w,
       "work directory " + w + " is a symbolic link" + advice},
      {"a link inside", "mkdir -m 755 " + w + " && : > " + w + "/.lock && ln -s /tmp " + w + "/rootfs",
       "refusing to follow the symbolic link " + w + "/rootfs: remove it or choose a directory of your own with --work-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -rf " + w + " " + host_.path("elsewhere") + " && " + c.setup), 0);
    resetCalls();
    auto r = build();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: build failed: failed to setup work directory: " + c.error + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(host_.callLog(), "sudo -n true\n");
    EXPECT_FALSE(fs::exists(w + "/.lock") && fs::file_size(w + "/.lock") > 0) << "the lock was never taken";
    EXPECT_FALSE(fs::exists(w + "/stages"));
  }
  // A new one is the caller's alone, whatever the umask allows.
  ASSERT_EQ(sh("rm -rf " + w), 0);
  ASSERT_EQ(build().exitCode, 0);
  struct stat st{};
  ASSERT_EQ(::stat(w.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A build replaces WORK/rootfs and WORK/output: a directory that holds other files is
// refused before anything is written, and the user's home and / always are. One that
// an earlier build made (its lock file stays) is taken, and made private once, saying so.
TEST_F(BuildOutcome, ForeignDirectoriesAreRefusedAndOldWorkDirectoriesMadePrivate) {
  const std::string home = host_.path("home");
  struct Case {
    const char* name;
    std::string dir;
    std::string setup;
    std::string error;
  };
  const std::string advice = "; name a new or empty directory";
  const Case cases[] = {
      {"home with a rootfs", home, "mkdir -p " + home + "/rootfs && echo mine > " + home + "/rootfs/mine",
       home + " is your home directory" + advice},
      {"home holding a lock file", home, "mkdir -p " + home + "/rootfs && echo mine > " + home + "/rootfs/mine && : > " +
       home + "/.lock", home + " is your home directory" + advice},
      {"other files", host_.workDir(), "mkdir -p " + work("rootfs") + " && echo mine > " + work("rootfs/mine"),
       host_.workDir() + " is not an oakrune work directory (it holds other files)" + advice},
      {"a hidden file", host_.workDir(), "mkdir -p " + work("rootfs") + " && echo mine > " + work("rootfs/mine") +
       " && : > " + work(".locks"), host_.workDir() + " is not an oakrune work directory (it holds other files)" + advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -rf " + home + " " + host_.workDir() + " && " + c.setup), 0);
    resetCalls();
    auto r = host_.run({"build", "--work-dir", c.dir, "recipe.yml"}, {{"HOME", home}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: build failed: failed to setup work directory: " + c.error + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(host_.callLog(), "sudo -n true\n");
    EXPECT_EQ(readText(c.dir + "/rootfs/mine"), "mine\n");
    EXPECT_FALSE(fs::exists(c.dir + "/output"));
  }
  // As an ordinary user, who could write nothing there anyway should the check fail.
  if (oak::testing::FakeHost::canRunAsOrdinaryUser()) {
    auto r = host_.run({"build", "--work-dir", "/", host_.path("recipe.yml")}, {}, oak::testing::RunAs::OrdinaryUser);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: build failed: failed to setup work directory: / is the root directory" + advice + "\n"),
              std::string::npos)
        << r.err;
  }

  // A work directory of an earlier build, open to all: taken, made 0700, said once.
  ASSERT_EQ(sh("rm -rf " + host_.workDir() + " && mkdir -m 755 " + host_.workDir() + " && cd " + host_.workDir() +
               " && echo 4242 > .lock && mkdir -p stages output rootfs && echo old > rootfs/old"),
            0);
  const std::string notice = "Work directory " + host_.workDir() +
                             " was mode 0755: made it 0700, so that no other user can reach its tree";
  auto r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(countOf(r.err, notice), 1u) << r.err;
  EXPECT_EQ(fs::status(host_.workDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(countOf(r.err, "Work directory " + host_.workDir() + " was mode"), 0u) << r.err;
}

// The SBOM and every format describe the image: a failed disk step takes the ones the
// build before made with the image, whether it fails before the raw image is made,
// while it is mounted, or converting it.
TEST_F(BuildOutcome, FailedDiskStepTakesTheSbomAndEveryFormatWithTheImage) {
  host_.writeFile("formats.yml", "name: box\nbase-image: oak-test/base:1\nstages:\n"
                                 "  - type: org.millrace.debian.timezone\n    options:\n      timezone: UTC\n"
                                 "output:\n  formats: [raw, qcow2]\n");
  const std::string converting =
      "case \"$1\" in convert) printf 12345 > \"${@: -1}\";; create) [ \"$3\" = raw ] && truncate -s \"$5\" \"$4\";; esac; "
      "exit 0";
  const std::vector<std::string> outputs = {image(), work("output/box.qcow2"), work("output/box.spdx.json"),
                                            work("output/box.provenance.json")};
  // A signature an earlier, signed build left is not the new image's.
  const std::string staleSignature = work("output/box.sha256sums.sig");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parted", "exit 1"},
      {"grub-install", "exit 1"},
      {"qemu-img", "[ \"$1\" = convert ] && exit 1; [ \"$3\" = raw ] && truncate -s \"$5\" \"$4\"; exit 0"},
  };
  for (const auto& [program, answer] : cases) {
    SCOPED_TRACE(program);
    host_.respond("qemu-img", converting);
    host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
    fs::remove(host_.path("responses/parted"));
    if (fs::exists(work("output"))) host_.writeFile("work/output/box.sha256sums.sig", "old");
    auto r = host_.run({"build", "--no-cache", "--work-dir", host_.workDir(), "formats.yml"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& path : outputs) ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(staleSignature));

    host_.respond(program, answer);
    r = host_.run({"build", "--no-cache", "--work-dir", host_.workDir(), "formats.yml"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("failed to create final image"), std::string::npos) << r.err;
    for (const auto& path : outputs) EXPECT_FALSE(fs::exists(path)) << path;
  }
}

TEST_F(BuildOutcome, DeadBuildsJournalIsReleasedFirst) {
  host_.install({"mountpoint"});  // answers "mounted"
  fs::create_directories(work("output"));
  const std::string journal = "pid 999999\nimage " + image() + "\nloop /dev/loop3\nmount " + work("mount") + "\n";
  host_.writeFile("work/.held", journal);
  host_.respond("losetup", "case $1 in -j) [ -e \"$FAKE_HOST_DIR/detached\" ] || echo \"/dev/loop3: []: ($2)\";; "
                           "-d) touch \"$FAKE_HOST_DIR/detached\";; --find) echo /dev/loop7;; esac; exit 0");
  auto r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto calls = host_.calls();
  ASSERT_GE(calls.size(), 6u);
  // Before the image is pulled (after the privilege check): unmount, then detach only
  // what is still attached to the image.
  EXPECT_EQ(calls[0].line(), "sudo -n true");
  EXPECT_EQ(calls[1].line(), "mountpoint -q " + work("mount"));
  EXPECT_EQ(calls[2].line(), "sudo umount " + work("mount"));
  EXPECT_EQ(calls[3].line(), "sudo losetup -j " + image());
  EXPECT_EQ(calls[4].line(), "sudo partx -d /dev/loop3");
  EXPECT_EQ(calls[5].line(), "sudo losetup -d /dev/loop3");
  EXPECT_NE(r.err.find("holds what a dead build (pid 999999) left: releasing it"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Detaching loop device /dev/loop3 of " + image() + " (left by pid 999999)"), std::string::npos);
  EXPECT_FALSE(fs::exists(work(".held")));

  // A release that fails stops the build before it changes anything, the journal kept.
  fs::remove(host_.path("detached"));
  host_.writeFile("work/.held", journal);
  host_.respond("umount", "echo 'umount: target is busy.'; exit 32");
  resetCalls();
  r = build();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: build failed: failed to setup work directory: failed to release " + work("mount") +
                       " left by a dead build (pid 999999): exit status 32, output: umount: target is busy.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(work(".held")), journal);
  EXPECT_EQ(countOf(host_.callLog(), "podman"), 0u) << host_.callLog();

  // Still attached without a journal (or with one lost): the image file is not reused.
  fs::remove(work(".held"));
  fs::remove(host_.path("responses/umount"));
  resetCalls();
  r = build();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to create final image: image file " + image() +
                       " is still attached to loop device /dev/loop3\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(countOf(host_.callLog(), "losetup --find"), 0u);

  // A dead build's device that stays held open elsewhere: its unfinished image goes,
  // and the build makes a new one.
  host_.writeFile("work/.held", journal);
  fs::create_directories(work("output"));
  host_.writeFile("work/output/box.img", "unfinished");
  host_.respond("losetup", "case $1 in -j) head -c 10 \"$2\" 2>/dev/null | grep -q unfinished && "
                           "echo \"/dev/loop3: []: ($2)\";; "
                           "--find) echo /dev/loop7;; esac; exit 0");
  resetCalls();
  r = build();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Loop device /dev/loop3 of " + image() + " is still held open elsewhere; removing the "
                       "unfinished image"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(countOf(host_.callLog(), "losetup --find"), 1u);

  // A detach the kernel has yet to finish (the device marked autoclear) is waited for.
  host_.respond("losetup", "case $1 in -j) n=$(cat \"$FAKE_HOST_DIR/lists\" 2>/dev/null || echo 0); "
                           "echo $((n + 1)) > \"$FAKE_HOST_DIR/lists\"; [ $n -ge 3 ] || echo \"/dev/loop3: []: ($2)\";; "
                           "-l) echo '         1';; --find) echo /dev/loop7;; esac; exit 0");
  resetCalls();
  r = build();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(countOf(host_.callLog(), "losetup -l -n -O AUTOCLEAR /dev/loop3"), 3u) << host_.callLog();
  EXPECT_EQ(countOf(host_.callLog(), "losetup --find"), 1u);
}

// A process of this test standing in for what a killed build left running under sudo.
struct Leftover {
  pid_t pid = -1;
  std::uint64_t start = 0;
  pid_t child = -1;  // what it started (the copy under sudo), when it did
  explicit Leftover(const char* script) {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && child < 0; ++i) {
      for (const auto& p : oak::base::listProcesses())
        if (p.ppid == pid && std::string(p.comm) == "sleep") child = p.pid;
      if (child < 0) ::usleep(10000);
    }
    start = oak::base::readProcStat(pid)->start;
  }
  ~Leftover() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (child > 0) ::kill(child, SIGKILL);
  }
  // How it ended: the signal, or 0 while it runs.
  int endedBy() {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  std::string line(std::uint64_t startTime) const { return fmt::format("process {} {}\n", pid, startTime); }
};

// A build's privileged children are journalled while they run. A dead build's that
// still run are ended, with what they started,
// before its mount is released: TERM first, KILL for what outlives the grace. A pid
// whose start time differs from the journal's is another process now and is left alone.
TEST_F(BuildOutcome, DeadBuildsProcessesEndBeforeItsMountIsReleased) {
  host_.install({"mountpoint"});  // answers "mounted"
  Leftover ends("sleep 1000; :");
  Leftover stubborn("trap '' TERM; sleep 1000; :");  // the sleep ignores TERM too
  Leftover reused("sleep 1000; :");
  ASSERT_GT(ends.child, 0);
  ASSERT_GT(stubborn.child, 0);
  host_.writeFile("work/.held", "pid 999999\n" + ends.line(ends.start) + stubborn.line(stubborn.start) +
                                    reused.line(reused.start + 1) + "mount " + work("mount") + "\n");
  // While it runs, a privileged child of this build is in the journal by its pid and start time.
  // (The start time's reading is the process table test's; here it need only be a number.)
  host_.respond("mkfs.ext4", "grep -qx \"process $$ [0-9][0-9]*\" '" + work(".held") + "' && "
                             "touch \"$FAKE_HOST_DIR/journalled\"");
  auto r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(host_.path("journalled")));
  const std::string log = host_.callLog();
  const std::string term = fmt::format("sudo kill -TERM -- {} {} {} {}\n", ends.pid, ends.child, stubborn.pid,
                                       stubborn.child);
  const std::string killed = fmt::format("sudo kill -KILL -- {} {}\n", stubborn.pid, stubborn.child);
  const size_t umount = log.find("sudo umount " + work("mount") + "\n");
  ASSERT_NE(umount, std::string::npos) << log;
  EXPECT_LT(log.find(term), log.find(killed)) << log;
  EXPECT_LT(log.find(killed), umount) << log;
  EXPECT_EQ(countOf(log, "sudo kill"), 2u) << log;
  EXPECT_EQ(log.find(std::to_string(reused.pid)), std::string::npos) << log;
  EXPECT_NE(r.err.find(fmt::format("Ending process {} (sh) left running by pid 999999", ends.pid)), std::string::npos)
      << r.err;
  EXPECT_EQ(ends.endedBy(), SIGTERM);
  EXPECT_EQ(stubborn.endedBy(), SIGKILL);
  EXPECT_EQ(reused.endedBy(), 0) << "still running";
  EXPECT_FALSE(fs::exists(work(".held")));
}

}  // namespace
