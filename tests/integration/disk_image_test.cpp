// The disk image step against fake disk tools: exact vectors and their order,
// release of the loop device and mount on every way out, the boot files' bytes,
// the placeholder, the qemu stage's image files, and names that must stay put.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/logger.h"
#include "boot/loader.h"
#include "builder/builder.h"
#include "builder/stage_table.h"
#include "disk/image.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::testing::Call;
using oak::testing::FakeHost;
using oak::testing::readText;

namespace {

constexpr const char* kLoop = "/dev/loop7";

const std::string kFstab =
    "# /etc/fstab for oakrune\n/dev/sda1\t/\text4\trw,errors=remount-ro\t0\t1\nproc\t/proc\tproc\tdefaults\t0\t0\n"
    "sysfs\t/sys\tsysfs\tdefaults\t0\t0\ndevpts\t/dev/pts\tdevpts\tgid=5,mode=620\t0\t0\ntmpfs\t/run\ttmpfs\tdefaults\t0\t0\n\n";
const std::string kInittab =
    "# /etc/inittab for oakrune\nid:2:initdefault:\nsi::sysinit:/etc/init.d/rcS\n"
    "1:2345:respawn:/sbin/getty 38400 tty1\n2:23:respawn:/sbin/getty 38400 tty2\n3:23:respawn:/sbin/getty 38400 tty3\n"
    "4:23:respawn:/sbin/getty 38400 tty4\n5:23:respawn:/sbin/getty 38400 tty5\n6:23:respawn:/sbin/getty 38400 tty6\n\n";
const std::string kRcS =
    "#!/bin/sh\n# /etc/init.d/rcS for oakrune\necho \"Starting oakrune...\"\nmount -t proc proc /proc\n"
    "mount -t sysfs sysfs /sys\nmount -t devpts devpts /dev/pts\necho \"oakrune started successfully\"\n\n";
const std::string kCmdline = "root=/dev/sda1 rw console=ttyS0 init=/bin/sh\n";

std::string grubCfg(const std::string& version) {
  return "# GRUB configuration for oakrune\nset timeout=5\nset default=0\n\nmenuentry \"Oakrune\" {\n\tset root=(hd0,1)\n"
         "\tlinux /boot/vmlinuz-" + version + " root=/dev/sda1 rw console=ttyS0\n\tinitrd /boot/initrd.img-" + version +
         "\n}\n\n";
}

std::string logLine(const std::string& level, const std::string& msg) {
  return "level=" + level + " msg=" + oak::base::quoteLogValue(msg);
}

std::vector<std::string> lines(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.line());
  return out;
}

// The test's own commands use the host's tools, not the sandbox's PATH.
int sh(const std::string& script) { return std::system(("PATH=/usr/sbin:/usr/bin:/bin; set -e; " + script).c_str()); }

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Drives the disk image operations in this process with the sandbox's fakes on PATH.
class DiskImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: fake sudo runs the file tools for real";
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", host_.path("bin").c_str(), 1);
    ::setenv("FAKE_HOST_DIR", host_.dir().c_str(), 1);
    host_.install({"sudo", "losetup", "parted", "mkfs.ext4", "mount", "umount", "partx", "grub-install"});
    host_.respond("losetup", "[ \"$1\" = --find ] && echo " + std::string(kLoop) + "; exit 0");
    // A real grub-install makes boot/grub; the configuration goes there.
    host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
    recipe_.name = "disk";
    recipe_.baseImage = "oak-test/base:1";
    recipe_.stages.resize(2);
    setWorkDir(host_.workDir());
    ASSERT_EQ(sh("mkdir -p " + rootfs() + "/etc " + rootfs() + "/boot && echo box > " + rootfs() + "/etc/hostname"), 0);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    ::unsetenv("FAKE_HOST_DIR");
  }

  void setWorkDir(const std::string& dir) {
    work_ = dir;
    fs::create_directories(work_ + "/output");
  }
  std::string rootfs() const { return host_.path("rootfs"); }
  std::string image() const { return work_ + "/output/disk.img"; }
  std::string mnt() const { return work_ + "/mount"; }

  // Runs the operation, keeping what it logged.
  oak::base::Status createImage() {
    ::testing::internal::CaptureStderr();
    auto st = oak::disk::createBootableImage(rootfs(), image(), work_, logger_);
    log_ = ::testing::internal::GetCapturedStderr();
    return st;
  }

  std::vector<std::string> expectedSuccess() const {
    const std::string m = mnt(), loop = kLoop;
    return {"sudo losetup --find --show " + image(),
            "sudo parted " + loop + " mklabel gpt",
            "sudo parted " + loop + " mkpart primary ext4 1MiB 100%",
            "sudo parted " + loop + " mkpart bios 34s 2047s",
            "sudo parted " + loop + " set 2 bios_grub on",
            "sudo mkfs.ext4 " + loop + "p1",
            "sudo mount " + loop + "p1 " + m,
            "sudo cp -a " + rootfs() + "/. " + m + "/",
            "sudo chown root:root " + m,
            "sudo mkdir -p -m 755 " + m + "/boot",
            "sudo cp " + work_ + "/temp_fstab " + m + "/etc/fstab",
            "sudo cp " + work_ + "/temp_inittab " + m + "/etc/inittab",
            "sudo mkdir -p -m 755 " + m + "/etc/init.d",
            "sudo cp " + work_ + "/temp_rcS " + m + "/etc/init.d/rcS",
            "sudo chmod 755 " + m + "/etc/init.d/rcS",
            "sudo cp " + work_ + "/temp_cmdline.txt " + m + "/boot/cmdline.txt",
            "sudo grub-install --target=i386-pc --boot-directory=" + m + "/boot --modules=part_gpt ext2 " + loop,
            "sudo cp " + work_ + "/temp_grub.cfg " + m + "/boot/grub/grub.cfg",
            "sudo umount " + m,
            "sudo partx -d " + loop,
            "sudo losetup -d " + loop};
  }

  FakeHost host_;
  oak::recipe::Recipe recipe_;
  std::string work_;
  oak::base::Logger logger_{oak::base::Level::Info};
  std::string log_;
  std::string savedPath_;
};

TEST_F(DiskImage, SuccessRunsEveryStepInOrderAndReleasesInReverse) {
  // Two kernels with their RAM disks and a newer one without: GRUB gets the newest complete pair.
  ASSERT_EQ(sh("cd " + rootfs() + "/boot && touch vmlinuz-6.12.117+deb13-amd64 initrd.img-6.12.117+deb13-amd64 "
               "vmlinuz-6.12.9+deb13-amd64 initrd.img-6.12.9+deb13-amd64 vmlinuz-7.1.0-amd64"),
            0);
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(lines(host_.calls()), expectedSuccess()) << log_;
  EXPECT_EQ(fs::file_size(image()), 5368709120u);  // the sparse fallback: no qemu-img here

  EXPECT_EQ(readText(mnt() + "/etc/hostname"), "box\n");
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), kFstab);
  EXPECT_EQ(readText(mnt() + "/etc/inittab"), kInittab);
  EXPECT_EQ(readText(mnt() + "/etc/init.d/rcS"), kRcS);
  EXPECT_EQ(modeOf(mnt() + "/etc/init.d/rcS"), 0755u);
  EXPECT_EQ(readText(mnt() + "/boot/cmdline.txt"), kCmdline);
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.117+deb13-amd64"));

  const std::vector<std::string> ordered = {
      logLine("info", "Creating bootable disk image"),
      logLine("info", "Loop device: /dev/loop7"),
      logLine("info", "Partition device: /dev/loop7p1"),
      logLine("info", "Copying rootfs content"),
      logLine("info", "Setting up minimal bootable system"),
      logLine("info", "Installing GRUB bootloader"),
      logLine("info", "GRUB installed successfully"),
      logLine("info", "Bootable disk image created successfully"),
      logLine("info", "Unmounting " + mnt()),
      logLine("info", "Cleaning up loop device: /dev/loop7"),
  };
  size_t at = 0;
  for (const auto& l : ordered) {
    size_t pos = log_.find(l, at);
    ASSERT_NE(pos, std::string::npos) << l << "\n" << log_;
    at = pos;
  }
}

TEST_F(DiskImage, GrubConfigurationFallsBackToFixedKernelWithoutOne) {
  ASSERT_EQ(sh("touch " + rootfs() + "/boot/vmlinuz-6.1.0-amd64"), 0);  // no RAM disk beside it
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.41+deb13-amd64"));
}

TEST_F(DiskImage, QemuImgMakesTheRawFileAndNewlineIsNotPartOfTheDevice) {
  host_.install({"qemu-img"});
  host_.respond("losetup", "[ \"$1\" = --find ] && printf '  /dev/loop12\\n'; exit 0");
  ASSERT_TRUE(createImage()) << log_;
  auto q = host_.calls("qemu-img");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].line(), "qemu-img create -f raw " + image() + " 5120M");
  auto all = lines(host_.calls("sudo"));
  EXPECT_EQ(all[5], "sudo mkfs.ext4 /dev/loop12p1");
  EXPECT_EQ(all.back(), "sudo losetup -d /dev/loop12");
}

// Each failing step: its error, and exactly the releases its acquisitions call for.
TEST_F(DiskImage, FailingStepsReleaseWhatWasAcquired) {
  struct Case {
    const char* name;
    const char* program;
    const char* answer;
    const char* error;
    size_t stepsBeforeRelease;  // leading calls of the success sequence that ran
    bool mounted;
  };
  const Case cases[] = {
      {"mklabel", "parted", "[ \"$2\" = mklabel ] && exit 1; exit 0", "failed to create partition table: exit status 1", 2,
       false},
      {"mkpart", "parted", "[ \"$3\" = primary ] && exit 1; exit 0", "failed to create partition: exit status 1", 3, false},
      {"bios partition", "parted", "[ \"$3\" = bios ] && exit 1; exit 0",
       "failed to create BIOS boot partition: exit status 1", 4, false},
      {"bios flag", "parted", "[ \"$2\" = set ] && exit 1; exit 0", "failed to mark BIOS boot partition: exit status 1", 5,
       false},
      {"mkfs", "mkfs.ext4", "exit 1", "failed to format partition: exit status 1", 6, false},
      {"mount", "mount", "exit 32", "failed to mount partition: exit status 32", 7, false},
      {"cp", "cp", "exit 1", "failed to copy rootfs: exit status 1", 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    for (const char* p : {"parted", "mkfs.ext4", "mount", "cp"}) fs::remove(host_.path(std::string("responses/") + p));
    host_.respond(c.program, c.answer);
    auto st = createImage();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    auto want = expectedSuccess();
    std::vector<std::string> expected(want.begin(), want.begin() + static_cast<long>(c.stepsBeforeRelease));
    if (c.mounted) expected.push_back("sudo umount " + mnt());
    expected.push_back("sudo partx -d /dev/loop7");
    expected.push_back("sudo losetup -d /dev/loop7");
    EXPECT_EQ(lines(host_.calls()), expected) << log_;
    EXPECT_EQ(log_.find("Bootable disk image created successfully"), std::string::npos);
  }
}

TEST_F(DiskImage, FailuresBeforeTheAttachReleaseNothing) {
  host_.respond("losetup", "exit 1");
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set up loop device: exit status 1");
  EXPECT_EQ(lines(host_.calls()), std::vector<std::string>{"sudo losetup --find --show " + image()});

  host_.respond("losetup", "exit 0");  // attached, but names no device
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set up loop device: losetup printed no device");
  EXPECT_EQ(host_.calls().size(), 2u);

  // The mount point's place is taken by a file: the loop device is still released.
  host_.respond("losetup", "[ \"$1\" = --find ] && echo /dev/loop7; exit 0");
  ASSERT_EQ(sh("touch " + mnt()), 0);
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to create mount point: mkdir " + mnt() + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(lines(host_.calls()).back(), "sudo losetup -d /dev/loop7");
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "umount"), 0u);
}

TEST_F(DiskImage, OwnershipOnlyWarnsButNoBootLoaderOrBootFileFails) {
  host_.respond("chown", "exit 1");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(log_.find(logLine("warning", "Could not fix ownership: exit status 1")), std::string::npos) << log_;

  // GRUB that fails leaves an image that cannot boot: the image step fails, and still releases.
  host_.respond("grub-install", "exit 1");
  fs::remove(mnt() + "/boot/grub/grub.cfg");
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no boot loader could be installed");
  EXPECT_NE(log_.find(logLine("warning", "GRUB installation failed: exit status 1")), std::string::npos) << log_;
  EXPECT_FALSE(fs::exists(mnt() + "/boot/grub/grub.cfg"));
  EXPECT_EQ(lines(host_.calls()).back(), "sudo losetup -d /dev/loop7");

  // A boot file that cannot be written ends the image step.
  host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
  host_.respond("cp", "case \"$1\" in */temp_inittab) exit 1;; esac");
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to setup minimal bootable system: failed to create inittab: failed to copy file with sudo: exit status 1");
  EXPECT_EQ(lines(host_.calls()).back(), "sudo losetup -d /dev/loop7");

  host_.respond("cp", "case \"$1\" in */temp_grub.cfg) exit 1;; esac");
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to setup minimal bootable system: failed to create grub.cfg: failed to copy "
                                  "file with sudo: exit status 1");
}

TEST_F(DiskImage, BootLoaderChoiceWithoutGrubInstall) {
  fs::remove(host_.path("bin/grub-install"));
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no boot loader could be installed");
  auto calls = host_.callLog();
  EXPECT_EQ(oak::testing::countOf(calls, "bios"), 0u) << calls;  // no BIOS boot partition without GRUB
  EXPECT_NE(log_.find(logLine("info", "grub-install not available, trying extlinux")), std::string::npos);
  EXPECT_NE(log_.find(logLine("info", "No bootloader available, image will not be bootable")), std::string::npos);

  host_.install({"extlinux"});
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(host_.callLog().find("sudo extlinux --install " + mnt() + "/boot\n"), std::string::npos);
  EXPECT_NE(log_.find(logLine("info", "extlinux installed successfully")), std::string::npos);
  host_.respond("extlinux", "exit 3");
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no boot loader could be installed");
  EXPECT_NE(log_.find(logLine("warning", "extlinux installation failed: exit status 3")), std::string::npos);
  EXPECT_FALSE(fs::exists(mnt() + "/boot/grub/grub.cfg"));
}

// Links in the copied tree are followed with the image as "/": host files stay untouched.
TEST_F(DiskImage, LinksInTheTreeCannotRedirectWritesToTheHost) {
  const std::string hostFstab = host_.writeFile("host/fstab", "host fstab\n");
  const std::string hostCmdline = host_.writeFile("host/cmdline", "host cmdline\n");
  ASSERT_EQ(sh("mkdir -p " + rootfs() + host_.dir() + "/host && ln -s " + hostFstab + " " + rootfs() +
               "/etc/fstab && ln -s " + hostCmdline + " " + rootfs() + "/boot/cmdline.txt"),
            0);
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(readText(hostFstab), "host fstab\n");
  EXPECT_EQ(readText(hostCmdline), "host cmdline\n");
  EXPECT_EQ(readText(mnt() + hostFstab), kFstab);
  EXPECT_EQ(readText(mnt() + hostCmdline), kCmdline);
  EXPECT_EQ(log_.find("Failed to setup minimal bootable system"), std::string::npos) << log_;
}

// grub-install runs on the host and follows links: /boot or /boot/grub linked to a host
// directory (absolute, or climbing with ..) is replaced by a directory first, with a warning.
TEST_F(DiskImage, BootLinksAreReplacedBeforeTheBootLoader) {
  const std::string canary = host_.path("canary");
  struct Case {
    std::string link, target;
  };
  const Case cases[] = {
      {"boot/grub", canary},
      {"boot/grub", "../../../../../../../../../../.." + canary},
      {"boot", canary},
      {"boot/extlinux", canary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    const std::string link = rootfs() + "/" + c.link;
    ASSERT_EQ(sh("rm -rf " + canary + " " + rootfs() + "/boot " + mnt() + " && mkdir -p " + canary + " " +
                 fs::path(link).parent_path().string() + " && ln -s " + c.target + " " + link),
              0);
    ASSERT_TRUE(createImage()) << log_;
    EXPECT_TRUE(fs::is_empty(canary)) << "grub-install wrote into the link's target";
    EXPECT_FALSE(fs::is_symlink(mnt() + "/" + c.link));
    EXPECT_TRUE(fs::is_directory(mnt() + "/" + c.link));
    EXPECT_NE(log_.find("/" + c.link + " in the image is a symbolic link: replacing it with a directory"),
              std::string::npos)
        << log_;
    EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.41+deb13-amd64"));
  }
}

// The temp file of a write keeps its documented name, but a link planted there
// (or a leftover) is removed first: the content never goes through it.
TEST_F(DiskImage, PlantedTempLinkCannotRedirectAWrite) {
  const std::string canary = host_.writeFile("canary", "untouched\n");
  ASSERT_EQ(sh("mkdir -p " + mnt() + "/etc && ln -s " + canary + " " + work_ + "/temp_fstab"), 0);
  ::testing::internal::CaptureStderr();
  auto st = oak::boot::installBootFiles(mnt(), kLoop, logger_);
  log_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readText(canary), "untouched\n");
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), kFstab);
  EXPECT_FALSE(fs::exists(work_ + "/temp_fstab")) << "removed after the write";
}

TEST_F(DiskImage, WorkDirectoryWithShellCharactersInjectsNothing) {
  setWorkDir(host_.path("w d'$(touch PWNED)`touch PWNED2`"));
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), kFstab);
  EXPECT_EQ(readText(mnt() + "/boot/cmdline.txt"), kCmdline);
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.41+deb13-amd64"));
  for (const char* f : {"PWNED", "PWNED2"}) {
    EXPECT_FALSE(fs::exists(host_.path(f)));
    EXPECT_FALSE(fs::exists(fs::current_path() / f));
  }
  for (const auto& c : host_.calls("sudo")) EXPECT_NE(c.args[0], "sh") << c.line();
}

TEST_F(DiskImage, BootFilesWriteTheirDirectoriesWithPrivilegeAndStopAtTheFirstFailure) {
  ASSERT_EQ(sh("mkdir -p " + mnt() + "/etc"), 0);
  host_.respond("mkdir", "case \"$*\" in */init.d) exit 1;; esac");
  ::testing::internal::CaptureStderr();
  auto st = oak::boot::installBootFiles(mnt(), kLoop, logger_);
  log_ = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create init.d directory: failed to create directory with sudo: exit status 1");
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), kFstab);
  EXPECT_EQ(readText(mnt() + "/etc/inittab"), kInittab);
  EXPECT_TRUE(fs::is_directory(mnt() + "/boot"));
  EXPECT_FALSE(fs::exists(mnt() + "/etc/init.d"));
  EXPECT_EQ(host_.calls("sudo").back().line(), "sudo mkdir -p -m 755 " + mnt() + "/etc/init.d");

  host_.respond("mkdir", "exit 1");
  st = oak::boot::installBootFiles(mnt(), kLoop, logger_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create boot directory: failed to create directory with sudo: exit status 1");
  fs::remove(host_.path("responses/mkdir"));
  host_.respond("chmod", "exit 1");
  st = oak::boot::installBootFiles(mnt(), kLoop, logger_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set rcS permissions: failed to change mode with sudo: exit status 1");
}

// The final image: the bootable image; the placeholder only when allowed.
TEST_F(DiskImage, FinalImageFailsOrFallsBackToThePlaceholderWhenAllowed) {
  // Attached and partitioned, then mkfs fails: the partial raw file must not stay.
  host_.respond("mkfs.ext4", "exit 1");
  ::testing::internal::CaptureStderr();
  auto path = oak::disk::createFinalImage(recipe_, rootfs(), work_, logger_);
  log_ = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "failed to format partition: exit status 1");
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_EQ(log_.find("placeholder"), std::string::npos) << log_;

  host_.respond("sudo", "exit 1");  // every privileged command refused
  ::testing::internal::CaptureStderr();
  path = oak::disk::createFinalImage(recipe_, rootfs(), work_, logger_, oak::disk::Placeholder::Allow);
  log_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, image());
  EXPECT_EQ(readText(image()), "oakrune image: disk\nbase-image: oak-test/base:1\nstages: 2\nNote: Bootable image creation failed");
  EXPECT_NE(log_.find(logLine("warning", "Failed to create bootable image: failed to set up loop device: exit status 1, "
                                         "falling back to placeholder")),
            std::string::npos)
      << log_;
  EXPECT_LT(log_.find("Creating final output image"), log_.find("Creating bootable disk image"));
}

TEST_F(DiskImage, FinalImageErrorsWriteNothing) {
  for (const char* name : {"../x", "a/b", ".", ".."}) {
    recipe_.name = name;
    auto path = oak::disk::createFinalImage(recipe_, rootfs(), work_, logger_);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().message(), "invalid recipe name \"" + std::string(name) + "\": not usable as a file name");
  }
  EXPECT_TRUE(host_.calls().empty()) << host_.callLog();
  EXPECT_TRUE(fs::is_empty(work_ + "/output"));
  EXPECT_FALSE(fs::exists(work_ + "/x.img"));
}

// The qemu stage, through its handler.
class QemuStage : public DiskImage {
 protected:
  oak::base::Status runStage(oak::recipe::Map options) {
    oak::recipe::Stage stage;
    stage.type = "org.millrace.qemu";
    stage.options = std::move(options);
    stageDir_ = work_ + "/stages/00-org.millrace.qemu";
    fs::create_directories(stageDir_);
    ::testing::internal::CaptureStderr();
    // As the stage loop runs it: the handler, then the table's marker.
    const auto* type = oak::builder::findStageType(stage.type);
    const oak::target::TreeWriter tree(rootfs(), work_, logger_);
    oak::target::StageContext ctx{.tree = tree, .stageDir = stageDir_, .workDir = work_, .logger = logger_};
    auto st = type->handler(ctx, stage.options);
    if (st && ctx.wantMarker) st = oak::builder::writeMarker(stageDir_, type->markerFile, type->markerText);
    log_ = ::testing::internal::GetCapturedStderr();
    return st;
  }
  std::string out(const std::string& name) const { return work_ + "/output/" + name; }
  std::string marker() const { return readText(stageDir_ + "/qemu-completed"); }
  std::string stageDir_;
};

TEST_F(QemuStage, DefaultsMakeOneSparseRawImage) {
  ASSERT_TRUE(runStage({})) << log_;
  EXPECT_EQ(fs::file_size(out("oakrune.raw")), 5368709120u);
  EXPECT_EQ(marker(), "qemu stage completed");
  EXPECT_NE(log_.find(logLine("info", "Creating QEMU image: raw format, 5G size, filename: oakrune")), std::string::npos);
  EXPECT_NE(log_.find(logLine("info", "Created sparse raw image: " + out("oakrune.raw") + " (5368709120 bytes)")),
            std::string::npos)
      << log_;
}

TEST_F(QemuStage, QemuImgVectorsPerFormat) {
  using oak::recipe::List;
  using oak::recipe::Map;
  using oak::recipe::Value;
  host_.install({"qemu-img"});
  struct Case {
    const char* name;
    Map options;
    std::vector<std::string> calls;
  };
  const std::string o = work_ + "/output/";
  const Case cases[] = {
      {"every format", Map{{"formats", Value(List{"qcow2", "vmdk", "vdi", "raw", "qcow2"})}, {"size", "1536K"}, {"filename", "disk"}},
       {"qemu-img create -f qcow2 " + o + "disk.qcow2 1M", "qemu-img create -f vmdk " + o + "disk.vmdk 1M",
        "qemu-img create -f vdi " + o + "disk.vdi 1M", "qemu-img create -f raw " + o + "disk.raw 1M",
        "qemu-img create -f qcow2 " + o + "disk.qcow2 1M"}},
      {"formats as a string", Map{{"formats", "qcow2"}, {"size", "512K"}}, {"qemu-img create -f raw " + o + "oakrune.raw 0M"}},
      {"empty list, number size, empty name", Map{{"formats", Value(List{})}, {"size", Value(7)}, {"filename", ""}},
       {"qemu-img create -f raw " + o + "oakrune.raw 5120M"}},
      {"only non-strings", Map{{"formats", Value(List{Value(1), Value(true)})}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    ASSERT_TRUE(runStage(c.options)) << log_;
    EXPECT_EQ(lines(host_.calls()), c.calls);
    EXPECT_EQ(marker(), "qemu stage completed");
    if (&c == &cases[0]) {
      EXPECT_NE(log_.find(logLine("info", "Created QCOW2 image: " + o + "disk.qcow2 (1572864 bytes)")), std::string::npos);
    }
  }
}

TEST_F(QemuStage, FailuresNameTheFormat) {
  using oak::recipe::List;
  using oak::recipe::Map;
  using oak::recipe::Value;
  host_.install({"qemu-img"});
  // Stops at the unknown format: the qcow2 image is made, the vdi image is not.
  auto st = runStage(Map{{"formats", Value(List{"qcow2", "img", "vdi"})}, {"size", "2M"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create img image: unsupported format: img");
  EXPECT_EQ(lines(host_.calls()), std::vector<std::string>{"qemu-img create -f qcow2 " + out("oakrune.qcow2") + " 2M"});
  EXPECT_EQ(marker(), "");

  host_.respond("qemu-img", "exit 1");
  st = runStage(Map{{"formats", Value(List{"vmdk"})}, {"size", "1M"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create vmdk image: qemu-img failed: exit status 1");
  // A failing qemu-img for raw falls back to the sparse file.
  ASSERT_TRUE(runStage(Map{{"size", "3M"}})) << log_;
  EXPECT_NE(log_.find(logLine("warning", "qemu-img failed, falling back to sparse file")), std::string::npos);
  EXPECT_EQ(fs::file_size(out("oakrune.raw")), 3145728u);

  fs::remove(host_.path("bin/qemu-img"));
  struct Case {
    Map options;
    std::string error;
  };
  const Case cases[] = {
      {Map{{"size", "5g"}}, "failed to create raw image: invalid size format: invalid size value: 5g"},
      {Map{{"size", "0"}}, "failed to create raw image: failed to seek in raw image: seek " + out("oakrune.raw") +
                               ": invalid argument"},
      {Map{{"formats", Value(List{"RAW"})}}, "failed to create RAW image: unsupported format: RAW"},
      {Map{{"filename", "../x"}}, "failed to create raw image: invalid filename \"../x\": not usable as a file name"},
      {Map{{"filename", ".."}}, "failed to create raw image: invalid filename \"..\": not usable as a file name"},
      {Map{{"filename", "a/b"}}, "failed to create raw image: invalid filename \"a/b\": not usable as a file name"},
  };
  for (const auto& c : cases) {
    st = runStage(c.options);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(work_ + "/x.raw"));
  EXPECT_FALSE(fs::exists(out("a")));

  // vmdk without qemu-img: a raw sparse file under the vmdk name.
  ASSERT_TRUE(runStage(Map{{"formats", Value(List{"vmdk"})}, {"size", "10KB"}})) << log_;
  EXPECT_NE(log_.find(logLine("warning", "qemu-img not found, falling back to raw image")), std::string::npos);
  EXPECT_EQ(fs::file_size(out("oakrune.vmdk")), 10240u);
}

}  // namespace

namespace {

// Whole builds through the binary: a mini base image from a fake runtime, then
// the qemu stage and the disk image against the fake disk tools.
class DiskBuild : public oak::testing::ImageSandbox {
 protected:
  void SetUp() override {
    ImageSandbox::SetUp();  // as root: fake sudo unpacks and copies for real
    if (IsSkipped()) return;
    host_.install({"losetup", "parted", "mkfs.ext4", "mount", "umount", "partx", "grub-install", "qemu-img"});
    host_.respond("losetup", "[ \"$1\" = --find ] && echo /dev/loop7; exit 0");
    host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
    ASSERT_EQ(sh("cd " + img() + " && mkdir -p etc boot && echo box > etc/hostname && "
                 "touch boot/vmlinuz-6.12.117+deb13-amd64 boot/initrd.img-6.12.117+deb13-amd64"),
              0);
    packImage();
  }
  oak::testing::RunResult build(const std::string& name) {
    host_.writeFile("recipe.yml", "name: " + name + R"(
base-image: oak-test/base:1
stages:
  - type: org.millrace.qemu
    options:
      formats: [qcow2, vmdk]
      size: 64M
      filename: vm
output:
  formats: [raw]
)");
    return host_.run({"build", "--work-dir", host_.workDir(), "recipe.yml"});
  }
  std::vector<std::string> diskCalls() const {
    std::vector<std::string> out;
    for (const auto& c : host_.calls()) {
      if (c.program == "qemu-img" || (c.program == "sudo" && !c.args.empty() &&
                                       (c.args[0] == "losetup" || c.args[0] == "parted" || c.args[0] == "umount" ||
                                        c.args[0] == "partx" || c.args[0] == "mount" || c.args[0] == "grub-install")))
        out.push_back(c.line());
    }
    return out;
  }
};

TEST_F(DiskBuild, RecipeBuildsIntoTheBootableImage) {
  auto r = build("minimal");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string w = host_.workDir();
  const std::string img = w + "/output/minimal.img";
  EXPECT_EQ(diskCalls(), (std::vector<std::string>{
                             "qemu-img create -f qcow2 " + w + "/output/vm.qcow2 64M",
                             "qemu-img create -f vmdk " + w + "/output/vm.vmdk 64M",
                             "sudo losetup -j " + img,  // an image file still attached is never reused
                             "qemu-img create -f raw " + img + " 5120M",
                             "sudo losetup --find --show " + img,
                             "sudo parted /dev/loop7 mklabel gpt",
                             "sudo parted /dev/loop7 mkpart primary ext4 1MiB 100%",
                             "sudo parted /dev/loop7 mkpart bios 34s 2047s",
                             "sudo parted /dev/loop7 set 2 bios_grub on",
                             "sudo mount /dev/loop7p1 " + w + "/mount",
                             "sudo grub-install --target=i386-pc --boot-directory=" + w +
                                 "/mount/boot --modules=part_gpt ext2 /dev/loop7",
                             "sudo umount " + w + "/mount",
                             "sudo partx -d /dev/loop7",
                             "sudo losetup -d /dev/loop7",
                         }));
  EXPECT_EQ(readText(w + "/mount/etc/hostname"), "box\n");
  EXPECT_NE(readText(w + "/mount/boot/grub/grub.cfg").find("linux /boot/vmlinuz-6.12.117+deb13-amd64 "), std::string::npos);
  EXPECT_EQ(readText(w + "/stages/00-org.millrace.qemu/qemu-completed"), "qemu stage completed");
  EXPECT_NE(r.err.find(logLine("info", "Output image: " + img)), std::string::npos) << r.err;
}

TEST_F(DiskBuild, PlaceholderOnlyWhenAllowed) {
  host_.respond("losetup", "[ \"$1\" = --find ] && exit 1; exit 0");
  auto r = build("minimal");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Error: build failed: failed to create final image: failed to set up loop device: exit status 1\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(host_.workDir() + "/output/minimal.img"));

  r = host_.run({"build", "--allow-placeholder", "--work-dir", host_.workDir(), "recipe.yml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readText(host_.workDir() + "/output/minimal.img"),
            "oakrune image: minimal\nbase-image: oak-test/base:1\nstages: 1\nNote: Bootable image creation failed");
  EXPECT_NE(r.err.find("level=warning msg=\"Failed to create bootable image: "), std::string::npos) << r.err;
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "losetup -d"), 0u);
}

TEST_F(DiskBuild, RecipeNameThatLeavesTheOutputFolderFails) {
  for (const char* name : {"../x", "\"..\""}) {
    auto r = build(name);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string shown = std::string(name) == "../x" ? "../x" : "..";
    // Refused before anything is pulled, not after every stage has run.
    EXPECT_NE(r.err.find("Error: recipe validation failed: recipe has 1 problem:\n  name: \"" + shown +
                         "\" is not a plain file name\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(host_.workDir() + "/x.img"));
  EXPECT_FALSE(fs::exists(host_.workDir() + "/...img"));
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "losetup"), 0u);
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "podman"), 0u);
}

}  // namespace
