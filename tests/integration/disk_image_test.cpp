// The disk image step against fake disk tools: exact vectors and their order per
// boot mode, through a loop device and without one, release of the loop device and
// mount on every way out, the boot files' bytes, the size check, the conversions,
// the placeholder, the qemu stage's image files, and names that must stay put.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "base/logger.h"
#include "boot/loader.h"
#include "builder/builder.h"
#include "builder/stage_table.h"
#include "disk/image.h"
#include "stage/tree_writer.h"
#include "tree_build.h"

namespace fs = std::filesystem;
using oak::recipe::BootMode;
using oak::testing::Call;
using oak::testing::FakeHost;
using oak::testing::lines;
using oak::testing::readText;

namespace {

constexpr const char* kLoop = "/dev/loop7";
// A 5 GiB image: the ESP's last 256 MiB end on the last whole MiB before the backup GPT.
constexpr const char* kRootEnd = "9959423s";
constexpr const char* kEspStart = "9959424s";
constexpr const char* kEspEnd = "10483711s";
// The ESP of a 5 GiB image starts at sector 9959424.
constexpr off_t kEspOffset = 5099225088;

// `count` bytes of a (large, sparse) file from `offset` on.
std::string bytesAt(const std::string& path, off_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}
const std::string kEfiModules =
    "part_gpt ext2 fat search search_fs_uuid normal linux configfile serial terminal echo test gzio all_video";

std::string fstab(const std::string& rootUuid, const std::string& espUuid) {
  std::string esp = espUuid.empty() ? "" : "UUID=" + espUuid + "\t/boot/efi\tvfat\tumask=0077,nofail\t0\t2\n";
  return "# /etc/fstab for oakrune\nUUID=" + rootUuid + "\t/\text4\trw,errors=remount-ro\t0\t1\n" + esp +
         "proc\t/proc\tproc\tnosuid,nodev,noexec\t0\t0\nsysfs\t/sys\tsysfs\tnosuid,nodev,noexec\t0\t0\n"
         "devpts\t/dev/pts\tdevpts\tgid=5,mode=620,nosuid,noexec\t0\t0\ntmpfs\t/run\ttmpfs\tnosuid,nodev,mode=755\t0\t0\n\n";
}
const std::string kInittab =
    "# /etc/inittab for oakrune\nid:2:initdefault:\nsi::sysinit:/etc/init.d/rcS\n"
    "1:2345:respawn:/sbin/getty 38400 tty1\n2:23:respawn:/sbin/getty 38400 tty2\n3:23:respawn:/sbin/getty 38400 tty3\n"
    "4:23:respawn:/sbin/getty 38400 tty4\n5:23:respawn:/sbin/getty 38400 tty5\n6:23:respawn:/sbin/getty 38400 tty6\n\n";
const std::string kRcS =
    "#!/bin/sh\n# /etc/init.d/rcS for oakrune\necho \"Starting oakrune...\"\nmount -t proc proc /proc\n"
    "mount -t sysfs sysfs /sys\nmount -t devpts devpts /dev/pts\necho \"oakrune started successfully\"\n\n";

// The version appears twice, for the kernel and for its RAM disk, so a mixed pair would not match.
// An empty cmdline stands for the default arguments; otherwise the text is taken as the complete
// argument list, root= included.
std::string grubCfg(const std::string& version, const std::string& uuid,
                    const std::string& cmdline = "") {
  const std::string args = cmdline.empty() ? "root=UUID=" + uuid + " rw console=ttyS0" : cmdline;
  return "# GRUB configuration for oakrune\nset timeout=5\nset default=0\n"
         "if [ \"$grub_platform\" = \"pc\" ]; then\n\tserial --unit=0 --speed=115200\n"
         "\tterminal_input serial console\n\tterminal_output serial console\nfi\n\n"
         "menuentry \"Oakrune\" {\n\tsearch --no-floppy --fs-uuid --set=root " + uuid + "\n"
         "\tlinux /boot/vmlinuz-" + version + " " + args + "\n\tinitrd /boot/initrd.img-" + version + "\n}\n\n";
}

std::string logLine(const std::string& level, const std::string& msg) {
  return "level=" + level + " msg=" + oak::base::quoteLogValue(msg);
}

// The test's own commands use the host's tools, not the sandbox's PATH.
int sh(const std::string& script) { return std::system(("PATH=/usr/sbin:/usr/bin:/bin; set -e; " + script).c_str()); }

// A missing path gives 0, which differs from the modes tests expect. The mask 07777 keeps setuid,
// setgid and sticky along with the permissions.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The value after `flag` in the first call of `program` (through sudo or not).
std::string argAfter(const std::vector<Call>& calls, const std::string& program, const std::string& flag) {
  for (const auto& c : calls) {
    // In a sudo call the real program is argument 0 and its own arguments start at 1. For "sudo
    // mkfs.ext4 -U X /dev/loop7p1" the search begins at -U and returns X.
    size_t first = c.program == "sudo" ? 1 : 0;
    // The size test comes first, so args[0] is not read from a sudo call without arguments.
    if (c.args.size() <= first || (c.program == "sudo" ? c.args[0] : c.program) != program) continue;
    // The bound i + 1 leaves room for a value: a flag at the very end counts as not found, and the
    // search moves on to the next call.
    for (size_t i = first; i + 1 < c.args.size(); ++i)
      if (c.args[i] == flag) return c.args[i + 1];
  }
  return "";
}

// Drives the disk image operations in this process with the sandbox's fakes on PATH.
class DiskImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: fake sudo runs the file tools for real";
    // The vectors below are those of a build without it; its own test sets a seed.
    ::unsetenv("SOURCE_DATE_EPOCH");
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", host_.path("bin").c_str(), 1);
    ::setenv("OAKRUNE_SYSTEM_DIRS", host_.systemDir().c_str(), 1);
    ::setenv("FAKE_HOST_DIR", host_.dir().c_str(), 1);
    // The run's lookup, as the command line makes it: the fake host's PATH and system directory.
    runHost_.seam = oak::base::PrivilegedSeam(oak::base::ProgramLookup::ofProcess());
    request_.seam = runHost_.seam;
    host_.install({"sudo", "losetup", "parted", "mkfs.ext4", "mount", "umount", "partx", "grub-install",
                   "grub-mkimage", "grub-editenv", "mkfs.vfat", "mmd", "mcopy", "du"});
    host_.respond("grub-editenv", "[ \"$2\" = create ] && printf '# GRUB Environment Block\\n' > \"$1\"; exit 0");
    host_.respond("losetup", "[ \"$1\" = --find ] && echo " + std::string(kLoop) + "; exit 0");
    // An overlay of the tree is mounted for real (in the image's mount namespace, as
    // root), and unmounted so; a loop device's partition is mounted by no one.
    host_.respond("mount", "[ \"$2\" = overlay ] && exec /bin/mount \"$@\"; exit 0");
    host_.respond("umount", "/usr/bin/mountpoint -q \"$1\" && exec /bin/umount \"$1\"; exit 0");
    // A real grub-install makes boot/grub.
    host_.respond("grub-install", "mkdir -p \"${2#--boot-directory=}/grub\"");
    // A core.img of four sectors, each byte a space.
    host_.respond("grub-mkimage", "[ \"$2\" = i386-pc ] && printf '%2048s' '' > \"$4\"; exit 0");
    host_.respond("du", "[ \"$2\" = --inodes ] && echo \"100\t$3\" || echo \"1048576\t$4\"; exit 0");
    recipe_.name = "disk";
    recipe_.baseImage = "oak-test/base:1";
    recipe_.stages.resize(2);
    for (auto& stage : recipe_.stages) stage.type = "any";
    recipe_.output.formats = {"raw"};
    request_.plan.sizeBytes = oak::disk::kBootableImageSize;
    setWorkDir(host_.workDir());
    ASSERT_EQ(sh("mkdir -p " + rootfs() + "/etc " + rootfs() + "/boot && echo box > " + rootfs() + "/etc/hostname"), 0);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    ::unsetenv("OAKRUNE_SYSTEM_DIRS");
    ::unsetenv("FAKE_HOST_DIR");
  }

  // Also creates the output folder, which the image functions are handed as part of an existing
  // work directory. Tests call this again to move to another directory.
  void setWorkDir(const std::string& dir) {
    work_ = dir;
    fs::create_directories(work_ + "/output");
  }
  std::string rootfs() const { return host_.path("rootfs"); }
  std::string image() const { return work_ + "/output/disk.img"; }
  std::string mnt() const { return work_ + "/mount"; }
  // Comes from the first recorded mkfs.ext4 call that has -U. After a second image the old UUID
  // would still be returned, which is why loops over cases empty the calls directory first.
  std::string rootUuid() const { return argAfter(host_.calls(), "mkfs.ext4", "-U"); }
  // As fstab names it: "ABCD-1234".
  std::string espUuid() const {
    std::string id = argAfter(host_.calls(), "mkfs.vfat", "-i");
    // mkfs.vfat takes the id as ABCD1234, while fstab wants ABCD-1234. Text of another length is
    // passed through, so a run without an ESP gives an empty string.
    return id.size() == 8 ? id.substr(0, 4) + "-" + id.substr(4) : id;
  }

  // Runs the operation, keeping what it logged.
  oak::base::Status createImage() {
    // The layout as the plan places it for the request's size, mode and root.
    oak::disk::placePartitions(request_.plan);
    request_.rootfs = rootfs();
    request_.outputPath = image();
    request_.work = oak::base::WorkLayout(work_);
    ::testing::internal::CaptureStderr();
    auto made = oak::disk::createBootableImage(request_, logger_);
    log_ = ::testing::internal::GetCapturedStderr();
    if (!made) return std::unexpected(made.error());
    treeUse_ = *made;
    return {};
  }
  // The recipe checked with every stage type allowed, and planned as a build with sudo plans it.
  static oak::base::Result<oak::recipe::CheckedRecipe> checked(const oak::recipe::Recipe& recipe) {
    static const oak::recipe::StageRules anyStage{};
    return oak::recipe::check(recipe, [](std::string_view) { return &anyStage; });
  }
  oak::base::Result<oak::disk::FinalImage> planAndMake(oak::disk::Placeholder placeholder = oak::disk::Placeholder::Refuse) {
    OAK_ASSIGN(const auto recipe, checked(recipe_));
    OAK_ASSIGN(const auto plan, oak::disk::planImage(recipe, {}, oak::base::HostCaps{.loopDevices = true}));
    return oak::disk::createFinalImage(recipe, plan, rootfs(), oak::base::WorkLayout(work_), logger_, runHost_, placeholder);
  }
  oak::base::Result<oak::disk::FinalImage> finalImage(oak::disk::Placeholder placeholder = oak::disk::Placeholder::Refuse) {
    ::testing::internal::CaptureStderr();
    auto r = planAndMake(placeholder);
    log_ = ::testing::internal::GetCapturedStderr();
    return r;
  }

  // The whole table in one parted run.
  std::vector<std::string> partedLines(const std::string& disk, const std::string& prefix, BootMode mode) const {
    const bool esp = mode != BootMode::Bios;
    std::string line = prefix + "parted " + disk + " mklabel gpt mkpart primary ext4 2048s " + (esp ? kRootEnd : "10483711s");
    if (mode != BootMode::Uefi) line += " mkpart bios 34s 2047s set 2 bios_grub on";
    if (esp) line += std::string(" mkpart ESP fat32 ") + kEspStart + " " + kEspEnd + " set " + (mode == BootMode::Uefi ? "2" : "3") + " esp on";
    return {line};
  }
  // The boot files written into `root`, from the first write to grub.cfg.
  // `bios`: the line that installs GRUB for PC BIOS, empty for none.
  std::vector<std::string> bootFileLines(const std::string& root, const std::vector<std::string>& bios, bool esp) const {
    std::vector<std::string> out{"sudo mkdir -p -m 755 " + root + "/boot",
                                 "sudo cp " + work_ + "/temp_fstab " + root + "/etc/fstab",
                                 "sudo cp " + work_ + "/temp_inittab " + root + "/etc/inittab",
                                 "sudo mkdir -p -m 755 " + root + "/etc/init.d",
                                 "sudo cp " + work_ + "/temp_rcS " + root + "/etc/init.d/rcS",
                                 "sudo chmod 755 " + root + "/etc/init.d/rcS",
                                 "sudo cp " + work_ + "/temp_cmdline.txt " + root + "/boot/cmdline.txt"};
    if (esp) out.push_back("sudo mkdir -p -m 755 " + root + "/boot/efi");
    out.insert(out.end(), bios.begin(), bios.end());
    out.push_back("sudo mkdir -p -m 755 " + root + "/boot/grub");
    out.push_back("sudo cp " + work_ + "/temp_grub.cfg " + root + "/boot/grub/grub.cfg");
    return out;
  }
  // What the loop-less path copies from the host's GRUB where grub-install would have:
  // every module, grub-install's list of the other files, the core image, the font,
  // each language's messages, and a new grubenv.
  std::vector<std::string> grubFileLines(const std::string& root) const {
    const oak::boot::GrubSources host;
    const std::string staged = work_ + "/grub-files", grub = root + "/boot/grub";
    std::vector<std::string> modules, languages;
    for (const auto& e : fs::directory_iterator(host.moduleDir))
      if (e.path().extension() == ".mod") modules.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(host.localeDir))
      if (fs::exists(e.path() / "LC_MESSAGES/grub.mo")) languages.push_back(e.path().filename().string() + ".mo");
    std::sort(modules.begin(), modules.end());
    std::sort(languages.begin(), languages.end());
    for (const char* name : {"efiemu32.o", "efiemu64.o", "moddep.lst", "command.lst", "fs.lst", "partmap.lst",
                             "parttool.lst", "video.lst", "crypto.lst", "terminal.lst", "modinfo.sh", "boot.img"})
      modules.emplace_back(name);
    modules.emplace_back("core.img");
    auto install = [&](const std::string& dir, const std::string& from, const std::vector<std::string>& names) {
      std::string line = "sudo install -m 0644 -t " + dir;
      for (const auto& n : names) line += " " + from + "/" + n;
      return std::vector<std::string>{"sudo mkdir -p -m 755 " + dir, line};
    };
    std::vector<std::string> out;
    for (auto& l : install(grub + "/i386-pc", staged + "/i386-pc", modules)) out.push_back(l);
    for (auto& l : install(grub + "/fonts", staged + "/fonts", {"unicode.pf2"})) out.push_back(l);
    for (auto& l : install(grub + "/locale", staged + "/locale", languages)) out.push_back(l);
    out.push_back("grub-editenv " + staged + "/grubenv create");
    for (auto& l : install(grub, staged, {"grubenv"})) out.push_back(l);
    return out;
  }
  std::vector<std::string> espLines() const {
    const std::string fat = work_ + "/esp.img", dir = work_ + "/esp";
    std::string volume = espUuid();
    std::erase(volume, '-');
    return {"grub-mkimage -O x86_64-efi -o " + dir + "/BOOTX64.EFI -p /EFI/BOOT " + kEfiModules,
            "mkfs.vfat -C -F 32 -i " + volume + " -n ESP " + fat + " 262144",
            "mmd -i " + fat + " ::/EFI ::/EFI/BOOT",
            "mcopy -i " + fat + " " + dir + "/BOOTX64.EFI ::/EFI/BOOT/BOOTX64.EFI",
            "mcopy -i " + fat + " " + dir + "/grub.cfg ::/EFI/BOOT/grub.cfg"};
  }
  // The holder of the image's mount namespace, as the commands that enter it name it.
  std::string holder() const { return argAfter(host_.calls(), "nsenter", "--target"); }
  // "sudo nsenter --target HOLDER --mount -- ": a command inside that namespace.
  std::string inside() const { return "sudo nsenter --target " + holder() + " --mount -- "; }
  // The mount point as the host reaches it: through the holder's view.
  std::string viewed() const { return "/proc/" + holder() + "/root" + mnt(); }
  std::vector<std::string> expectedSuccess(BootMode mode = BootMode::Hybrid) const {
    const std::string m = mnt(), v = viewed(), loop = kLoop;
    const bool esp = mode != BootMode::Bios;
    std::vector<std::string> out{"sudo losetup --find --show " + image()};
    for (auto& l : partedLines(loop, "sudo ", mode)) out.push_back(l);
    out.insert(out.end(), {"sudo mkfs.ext4 -U " + rootUuid() + " " + loop + "p1",
                           "sudo unshare --mount --propagation private setpriv --reuid=0 --regid=0 --clear-groups cat",
                           inside() + "mount " + loop + "p1 " + m, "sudo cp -a " + rootfs() + "/. " + v + "/",
                           "sudo chown root:root " + v});
    const std::string grubInstall =
        inside() + "grub-install --target=i386-pc --boot-directory=" + m + "/boot --modules=part_gpt ext2 " + kLoop;
    for (auto& l : bootFileLines(v, mode != BootMode::Uefi ? std::vector{grubInstall} : std::vector<std::string>{}, esp))
      out.push_back(l);
    // Unmounted inside the namespace; detached, then held until no device lists the image.
    out.insert(out.end(), {inside() + "sync -f " + m, inside() + "umount " + m, "sudo partx -d " + loop,
                           "sudo losetup -d " + loop, "sudo losetup -j " + image()});
    if (esp)
      for (auto& l : espLines()) out.push_back(l);
    return out;
  }

  FakeHost host_;
  oak::recipe::Recipe recipe_;
  oak::disk::ImageRequest request_;
  std::string work_;
  oak::base::Logger logger_{oak::base::Level::Info};
  oak::base::RunHost runHost_;  // sudo mode, the plain sandbox environment
  std::string log_;
  // Tells whether the image step left the source tree alone or wrote boot files into it. A
  // loop-less build has to report Written.
  oak::disk::TreeUse treeUse_ = oak::disk::TreeUse::Read;
  std::string savedPath_;
};

TEST_F(DiskImage, SuccessRunsEveryStepInOrderAndReleasesInReverse) {
  // Two kernels with their RAM disks and a newer one without: GRUB gets the newest complete pair.
  ASSERT_EQ(sh("cd " + rootfs() + "/boot && touch vmlinuz-6.12.117+deb13-amd64 initrd.img-6.12.117+deb13-amd64 "
               "vmlinuz-6.12.9+deb13-amd64 initrd.img-6.12.9+deb13-amd64 vmlinuz-7.1.0-amd64"),
            0);
  ASSERT_TRUE(createImage()) << log_;
  const std::string uuid = rootUuid();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_TRUE(std::regex_match(espUuid(), std::regex("[0-9A-F]{4}-[0-9A-F]{4}"))) << espUuid();
  EXPECT_EQ(lines(host_.calls()), expectedSuccess()) << log_;
  EXPECT_EQ(fs::file_size(image()), 5368709120u);  // the sparse fallback: no qemu-img here
  // Everything went into the mounted copy: the tree stays as the stages left it.
  EXPECT_EQ(treeUse_, oak::disk::TreeUse::Read);
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/fstab"));

  EXPECT_EQ(readText(mnt() + "/etc/hostname"), "box\n");
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), fstab(uuid, espUuid()));
  EXPECT_EQ(readText(mnt() + "/etc/inittab"), kInittab);
  EXPECT_EQ(readText(mnt() + "/etc/init.d/rcS"), kRcS);
  EXPECT_EQ(modeOf(mnt() + "/etc/init.d/rcS"), 0755u);
  EXPECT_EQ(readText(mnt() + "/boot/cmdline.txt"), "root=UUID=" + uuid + " rw console=ttyS0 init=/bin/sh\n");
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.117+deb13-amd64", uuid));
  EXPECT_FALSE(fs::exists(work_ + "/esp.img")) << "the FAT image is removed once written";
  // Its data went to the ESP's first byte, its hole was not written as zeros.
  EXPECT_EQ(bytesAt(image(), kEspOffset, 12), std::string("FAT32-BOOT\0\0", 12));
  struct stat st{};
  ASSERT_EQ(::stat(image().c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the image stays sparse";
  EXPECT_FALSE(fs::exists(work_ + "/esp"));

  const std::vector<std::string> ordered = {
      logLine("info", "Creating bootable disk image"),
      logLine("info", "Loop device: /dev/loop7"),
      logLine("info", "Partition device: /dev/loop7p1"),
      logLine("info", "Copying rootfs content"),
      logLine("info", "Setting up minimal bootable system"),
      logLine("info", "Installing GRUB bootloader"),
      logLine("info", "GRUB installed successfully"),
      logLine("info", "Unmounting " + mnt()),
      logLine("info", "Cleaning up loop device: /dev/loop7"),
      logLine("info", "Creating EFI system partition"),
      logLine("info", "Bootable disk image created successfully"),
  };
  size_t at = 0;
  for (const auto& l : ordered) {
    size_t pos = log_.find(l, at);
    ASSERT_NE(pos, std::string::npos) << l << "\n" << log_;
    at = pos;
  }
}

// The small grub.cfg in the ESP finds the root by UUID and hands over to its grub.cfg.
TEST_F(DiskImage, EfiLoaderConfigurationFindsTheRoot) {
  // Creates the loader file named after -o, the fourth argument.
  host_.respond("grub-mkimage", "touch \"$4\"");
  // The source is mcopy's third argument, after -i and the FAT image. The configuration is saved
  // in the sandbox because the working directory of the ESP is gone once the image is done.
  host_.respond("mcopy", "case \"$3\" in */grub.cfg) cp \"$3\" \"$FAKE_HOST_DIR/efi-grub.cfg\";; esac");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(readText(host_.path("efi-grub.cfg")), "search --no-floppy --fs-uuid --set=root " + rootUuid() +
                                                      "\nset prefix=($root)/boot/grub\nconfigfile ($root)/boot/grub/grub.cfg\n");
}

TEST_F(DiskImage, PartitionVectorsPerBootMode) {
  for (BootMode mode : {BootMode::Bios, BootMode::Uefi}) {
    SCOPED_TRACE(mode == BootMode::Bios ? "bios" : "uefi");
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    request_.plan.boot.mode = mode;
    ASSERT_TRUE(createImage()) << log_;
    EXPECT_EQ(lines(host_.calls()), expectedSuccess(mode)) << log_;
    const std::string esp = mode == BootMode::Bios ? "" : espUuid();
    EXPECT_EQ(readText(mnt() + "/etc/fstab"), fstab(rootUuid(), esp));
  }
}

// arm64: UEFI only; GRUB is built by the tree's own grub-mkimage in the sandbox (the
// host has no arm64 modules), written below the tree's /tmp and copied out; the
// console is ttyAMA0, whose device unit may take its time under emulation.
TEST_F(DiskImage, Arm64ImageBootsWithTheTreesGrubOnItsOwnConsole) {
  ASSERT_EQ(sh("mkdir -p " + rootfs() + "/proc " + rootfs() + "/dev " + rootfs() + "/tmp && cd " + rootfs() +
               "/boot && touch vmlinuz-6.12.117+deb13-arm64 initrd.img-6.12.117+deb13-arm64"),
            0);
  // The sandboxed grub-mkimage writes its -o path inside the tree.
  host_.respond("grub-mkimage", "[ \"$2\" = arm64-efi ] && echo arm64-grub > \"$FAKE_HOST_DIR/rootfs$6\"; exit 0");
  host_.respond("mcopy", "case \"$3\" in */BOOTAA64.EFI) cp \"$3\" \"$FAKE_HOST_DIR/efi-loader\";; esac");
  request_.plan.boot.mode = BootMode::Uefi;
  request_.plan.boot.arch = oak::recipe::Architecture::Arm64;
  ASSERT_TRUE(createImage()) << log_;
  const std::string uuid = rootUuid();
  const auto all = lines(host_.calls());
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1], partedLines(kLoop, "sudo ", BootMode::Uefi)[0]) << "no BIOS boot partition";
  const std::string staged = "/tmp/oakrune-" + std::to_string(::getpid()) + "-BOOTAA64.EFI";
  const std::string fat = work_ + "/esp.img", dir = work_ + "/esp";
  std::string volume = espUuid();
  std::erase(volume, '-');
  const std::vector<std::string> esp{
      "sudo bwrap --bind " + rootfs() + " / --proc /proc --dev /dev --unshare-pid --unshare-ipc --unshare-uts "
      "--die-with-parent --cap-drop CAP_SYS_ADMIN --cap-drop CAP_SYS_MODULE --cap-drop CAP_SYS_RAWIO "
      "--cap-drop CAP_SYS_PTRACE --cap-drop CAP_SYS_BOOT --cap-drop CAP_MKNOD --cap-drop CAP_SYS_TIME "
      "--cap-drop CAP_NET_ADMIN --cap-drop CAP_BPF --cap-drop CAP_PERFMON --cap-drop CAP_SYSLOG --clearenv "
      "--setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --setenv HOME /root --setenv LANG C.UTF-8 -- "
      "grub-mkimage -O arm64-efi -d /usr/lib/grub/arm64-efi -o " + staged + " -p /EFI/BOOT "
      "part_gpt ext2 fat search search_fs_uuid normal linux configfile echo test gzio all_video",
      "sudo rm -f " + rootfs() + staged,
      "mkfs.vfat -C -F 32 -i " + volume + " -n ESP " + fat + " 262144",
      "mmd -i " + fat + " ::/EFI ::/EFI/BOOT",
      "mcopy -i " + fat + " " + dir + "/BOOTAA64.EFI ::/EFI/BOOT/BOOTAA64.EFI",
      "mcopy -i " + fat + " " + dir + "/grub.cfg ::/EFI/BOOT/grub.cfg"};
  ASSERT_GE(all.size(), esp.size());
  EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(esp.size()), all.end()), esp) << host_.callLog();
  for (const auto& line : all) EXPECT_EQ(line.find("grub-install"), std::string::npos) << line;
  EXPECT_EQ(readText(host_.path("efi-loader")), "arm64-grub\n");
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"),
            grubCfg("6.12.117+deb13-arm64", uuid, "root=UUID=" + uuid + " rw console=ttyAMA0"));
  EXPECT_EQ(readText(mnt() + "/etc/systemd/system/dev-ttyAMA0.device.d/50-oakrune-console.conf"),
            "# Written by oakrune: the serial console may appear late (slow firmware or emulation).\n[Unit]\n"
            "JobRunningTimeoutSec=10min\n");
  EXPECT_FALSE(fs::exists(rootfs() + "/tmp/oakrune-" + std::to_string(::getpid()) + "-BOOTAA64.EFI"))
      << "the staged file goes";
}

// The recipe's own root= wins; without one the root is named by UUID.
TEST_F(DiskImage, KernelArgumentsWithAndWithoutTheirOwnRoot) {
  ASSERT_EQ(sh("cd " + rootfs() + "/boot && touch vmlinuz-6.1 initrd.img-6.1"), 0);
  struct Case {
    const char* args;
    std::string (*expected)(const std::string& uuid);
  };
  const Case cases[] = {
      {"", [](const std::string& u) { return "root=UUID=" + u + " rw console=ttyS0"; }},
      {"quiet console=ttyS0", [](const std::string& u) { return "root=UUID=" + u + " quiet console=ttyS0"; }},
      {"console=ttyS0 root=/dev/vda1 rw", [](const std::string&) { return std::string("console=ttyS0 root=/dev/vda1 rw"); }},
      {"noroot=1 rootwait", [](const std::string& u) { return "root=UUID=" + u + " noroot=1 rootwait"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    request_.plan.boot.kernelArgs = c.args;
    ASSERT_TRUE(createImage()) << log_;
    EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.1", rootUuid(), c.expected(rootUuid())));
  }
}

TEST_F(DiskImage, GrubConfigurationFallsBackToFixedKernelWithoutOne) {
  // A kernel without its RAM disk does not count, so grub.cfg names the fixed version
  // 6.12.41+deb13-amd64 and not 6.1.0.
  ASSERT_EQ(sh("touch " + rootfs() + "/boot/vmlinuz-6.1.0-amd64"), 0);  // no RAM disk beside it
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.41+deb13-amd64", rootUuid()));
}

TEST_F(DiskImage, QemuImgMakesTheRawFileAndNewlineIsNotPartOfTheDevice) {
  host_.install({"qemu-img"});
  host_.respond("losetup", "[ \"$1\" = --find ] && printf '  /dev/loop12\\n'; exit 0");
  ASSERT_TRUE(createImage()) << log_;
  auto q = host_.calls("qemu-img");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].line(), "qemu-img create -f raw " + image() + " 5120M");
  auto all = lines(host_.calls("sudo"));
  EXPECT_EQ(all[2], "sudo mkfs.ext4 -U " + rootUuid() + " /dev/loop12p1");
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "sudo losetup -d /dev/loop12");
  EXPECT_EQ(all.back(), "sudo losetup -j " + image());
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
      {"parted", "parted", "exit 1", "failed to create partition table: exit status 1", 2, false},
      {"mkfs", "mkfs.ext4", "exit 1", "failed to format partition: exit status 1", 3, false},
      // The namespace the image is to be mounted in cannot be made: nothing is mounted.
      {"namespace", "unshare", "exit 1", "failed to make a private mount namespace: its holder did not start", 4,
       false},
      {"mount", "mount", "exit 32", "failed to mount partition: exit status 32", 5, false},
      {"cp", "cp", "exit 1", "failed to copy rootfs: exit status 1", 6, true},
      {"grub-install", "grub-install", "exit 1",
       "failed to setup minimal bootable system: GRUB installation failed: exit status 1", 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    for (const char* p : {"parted", "mkfs.ext4", "unshare", "mount", "cp", "grub-install"})
      fs::remove(host_.path(std::string("responses/") + p));
    host_.respond(c.program, c.answer);
    auto st = createImage();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    auto want = expectedSuccess();
    std::vector<std::string> expected(want.begin(), want.begin() + static_cast<long>(c.stepsBeforeRelease));
    if (c.mounted) {
      expected.push_back(inside() + "sync -f " + mnt());
      expected.push_back(inside() + "umount " + mnt());
    }
    expected.push_back("sudo partx -d /dev/loop7");
    expected.push_back("sudo losetup -d /dev/loop7");
    expected.push_back("sudo losetup -j " + image());
    EXPECT_EQ(lines(host_.calls()), expected) << log_;
    EXPECT_EQ(log_.find("Bootable disk image created successfully"), std::string::npos);
  }
}

TEST_F(DiskImage, EspStepFailuresAreErrors) {
  struct Case {
    const char* program;
    std::string error;
    const char* answer = "exit 1";
  };
  const Case cases[] = {
      {"grub-mkimage", "failed to build the UEFI boot loader: exit status 1"},
      {"mkfs.vfat", "failed to format the EFI system partition: exit status 1"},
      {"mmd", "failed to create EFI/BOOT: exit status 1"},
      {"mcopy", "failed to copy BOOTX64.EFI into the EFI system partition: exit status 1"},
      // The FAT image mkfs.vfat reported made is not there to write.
      {"mkfs.vfat", "failed to write the EFI system partition: open " + work_ + "/esp.img: no such file or directory",
       "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    for (const auto& other : cases) fs::remove(host_.path(std::string("responses/") + other.program));
    host_.respond(c.program, c.answer);
    auto st = createImage();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(work_ + "/esp.img"));
  }
}

// No loop device: parted on the file, the boot files in the tree, GRUB for PC BIOS
// written into the file, mkfs.ext4 filling the root partition at its offset, the ESP.
TEST_F(DiskImage, LooplessPathVectors) {
  struct Case {
    const char* name;
    const char* losetup;  // answer of losetup; nullptr: loop-less asked for
    BootMode mode;
  };
  for (const Case& c : {Case{"asked for", nullptr, BootMode::Hybrid}, Case{"losetup fails", "exit 1", BootMode::Hybrid},
                        Case{"uefi", nullptr, BootMode::Uefi}, Case{"bios", nullptr, BootMode::Bios}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    fs::remove_all(rootfs() + "/boot/grub");  // the last case's grubenv would be kept
    request_.plan.loopless = c.losetup == nullptr;
    request_.plan.boot.mode = c.mode;
    if (c.losetup) host_.respond("losetup", c.losetup);
    ASSERT_TRUE(createImage()) << log_;
    const bool esp = c.mode != BootMode::Bios, bios = c.mode != BootMode::Uefi;
    std::vector<std::string> want;
    if (c.losetup) want.push_back("sudo losetup --find --show " + image());
    for (auto& l : partedLines(image(), "", c.mode)) want.push_back(l);
    const std::string grub = "grub-mkimage -O i386-pc -o " + work_ + "/bios-core.img -c " + work_ +
                             "/bios-early.cfg -p /boot/grub biosdisk part_gpt ext2 search search_fs_uuid normal linux "
                             "configfile serial terminal echo test gzio";
    std::vector<std::string> biosLines;
    if (bios) {
      biosLines = grubFileLines(rootfs());
      biosLines.insert(biosLines.begin(), grub);
    }
    for (auto& l : bootFileLines(rootfs(), biosLines, esp)) want.push_back(l);
    want.push_back("sudo mkfs.ext4 -F -U " + rootUuid() + " -E offset=1048576 -d " + rootfs() + " " + image() + " " +
                   (esp ? "4978688k" : "5240832k"));
    if (esp)
      for (auto& l : espLines()) want.push_back(l);
    EXPECT_EQ(lines(host_.calls()), want) << log_;
    EXPECT_EQ(readText(rootfs() + "/etc/fstab"), fstab(rootUuid(), esp ? espUuid() : ""));
    EXPECT_EQ(readText(rootfs() + "/boot/grub/grub.cfg"), grubCfg("6.12.41+deb13-amd64", rootUuid()));
    // A rebuild must not take this tree for the one the stages left.
    EXPECT_EQ(treeUse_, oak::disk::TreeUse::Written);
    if (c.losetup) {
      EXPECT_NE(log_.find(logLine("warning", "Could not set up a loop device (exit status 1), building the image "
                                             "without one")),
                std::string::npos)
          << log_;
    }
    if (!bios) continue;
    // boot.img's code in the MBR, pointing at core.img in sector 34, whose first
    // sector lists the three after it; the partition table is left alone.
    std::string disk(35 * 512, '\0');
    std::ifstream(image(), std::ios::binary).read(disk.data(), static_cast<std::streamsize>(disk.size()));
    std::string boot = readText("/usr/lib/grub/i386-pc/boot.img");
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(disk.substr(0, 0x5c), boot.substr(0, 0x5c));
    EXPECT_EQ(disk.substr(0x5c, 8), std::string("\x22\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(disk[0x64], '\xff');
    EXPECT_EQ(disk.substr(0x65, 440 - 0x65), boot.substr(0x65, 440 - 0x65));
    EXPECT_EQ(disk.substr(34 * 512, 0x1f4), std::string(0x1f4, ' '));
    EXPECT_EQ(disk.substr(34 * 512 + 0x1f4, 12), std::string("\x23\0\0\0\0\0\0\0\x03\0\x20\x08", 12));
    EXPECT_FALSE(fs::exists(work_ + "/bios-core.img"));
    // The core image written into the disk is the one /boot/grub keeps.
    EXPECT_EQ(readText(rootfs() + "/boot/grub/i386-pc/core.img"), std::string(2048, ' '));
    EXPECT_EQ(readText(rootfs() + "/boot/grub/i386-pc/normal.mod"), readText("/usr/lib/grub/i386-pc/normal.mod"));
    EXPECT_EQ(modeOf(rootfs() + "/boot/grub/i386-pc/normal.mod"), 0644u);
    EXPECT_FALSE(fs::exists(work_ + "/grub-files"));
  }
}

// With privilege the boot files go into an overlay of the tree, mounted in the image's
// own namespace, and mkfs.ext4 -d reads the merged tree: the tree stays as the stages
// left it, and the layer goes afterwards. Where the overlay cannot be mounted, the
// image goes through a loop device instead.
TEST_F(DiskImage, OverlayPathVectorsLeaveTheTreeAsItWas) {
  request_.plan.loopless = true;
  request_.plan.treeOverlay = true;
  // What mkfs.ext4 reads: the tree's own file and the boot files, merged.
  host_.respond("mkfs.ext4", "while [ $# -gt 1 ]; do [ \"$1\" = -d ] && cp \"$2/etc/hostname\" \"$2/etc/fstab\" "
                             "\"$2/boot/grub/grub.cfg\" \"$FAKE_HOST_DIR/\"; shift; done; exit 0");
  ASSERT_TRUE(createImage()) << log_;
  const std::string w = work_, v = viewed(), layer = work_ + "/overlay";
  std::vector<std::string> want{"sudo rm -rf --one-file-system " + layer,
                                "sudo unshare --mount --propagation private setpriv --reuid=0 --regid=0 --clear-groups cat",
                                "sudo mkdir " + layer + "/upper " + layer + "/work",
                                "sudo chmod --reference=" + rootfs() + " " + layer + "/upper",
                                "sudo chown --reference=" + rootfs() + " " + layer + "/upper",
                                "sudo touch --no-dereference --reference=" + rootfs() + " " + layer + "/upper",
                                inside() + "mount -t overlay overlay -o lowerdir=" + rootfs() + ",upperdir=" + layer +
                                    "/upper,workdir=" + layer + "/work,volatile " + mnt()};
  for (auto& l : partedLines(image(), "", BootMode::Hybrid)) want.push_back(l);
  std::vector<std::string> bios = grubFileLines(v);
  bios.insert(bios.begin(), "grub-mkimage -O i386-pc -o " + w + "/bios-core.img -c " + w +
                                "/bios-early.cfg -p /boot/grub biosdisk part_gpt ext2 search search_fs_uuid normal "
                                "linux configfile serial terminal echo test gzio");
  for (auto& l : bootFileLines(v, bios, true)) want.push_back(l);
  want.push_back("sudo mkfs.ext4 -F -U " + rootUuid() + " -E offset=1048576 -d " + v + " " + image() + " 4978688k");
  want.push_back(inside() + "umount " + mnt());
  want.push_back("sudo rm -rf --one-file-system " + layer);
  for (auto& l : espLines()) want.push_back(l);
  EXPECT_EQ(lines(host_.calls()), want) << log_;
  EXPECT_EQ(readText(host_.path("hostname")), "box\n");
  EXPECT_EQ(readText(host_.path("fstab")), fstab(rootUuid(), espUuid()));
  EXPECT_EQ(readText(host_.path("grub.cfg")), grubCfg("6.12.41+deb13-amd64", rootUuid()));
  // The tree is as it was: a rebuild may take it for the stages' own.
  EXPECT_EQ(treeUse_, oak::disk::TreeUse::Read);
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/fstab"));
  EXPECT_FALSE(fs::exists(rootfs() + "/boot/grub"));
  EXPECT_FALSE(fs::exists(layer));
  EXPECT_NE(sh("mountpoint -q " + mnt()), 0);

  // No overlay to be had: through the loop device, the tree again untouched.
  fs::remove_all(host_.path("calls"));
  fs::create_directories(host_.path("calls"));
  host_.respond("mount", "[ \"$2\" = overlay ] && exit 32; exit 0");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(log_.find(logLine("warning", "Could not mount an overlay of the tree (failed to mount an overlay of the "
                                         "tree: exit status 32), building the image through a loop device")),
            std::string::npos)
      << log_;
  const std::string calls = host_.callLog();
  EXPECT_LT(calls.find("mount -t overlay"), calls.find("sudo rm -rf --one-file-system " + layer + "\nsudo losetup --find"))
      << calls;
  EXPECT_NE(calls.find("grub-install --target=i386-pc"), std::string::npos) << calls;
  EXPECT_EQ(treeUse_, oak::disk::TreeUse::Read);
  EXPECT_FALSE(fs::exists(rootfs() + "/etc/fstab"));
  EXPECT_FALSE(fs::exists(layer));

  // A path the mount options cannot name goes that way too, before anything is run.
  fs::remove_all(host_.path("calls"));
  fs::create_directories(host_.path("calls"));
  host_.respond("mount", "[ \"$2\" = overlay ] && exec /bin/mount \"$@\"; exit 0");
  setWorkDir(host_.path("work,x"));
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(log_.find("an overlay cannot name " + work_ + "/overlay: it holds a comma, colon or backslash"),
            std::string::npos)
      << log_;
  EXPECT_EQ(host_.callLog().find("overlay"), std::string::npos) << host_.callLog();
}

// The files grub-install would leave, from a small GRUB: the module directory's files
// grub-install copies and no others, each language as LANG.mo, the font, grubenv only
// where none is, mode 0644; a link at a file's place in the tree is replaced, never
// written through; the staged names go on every way out.
TEST_F(DiskImage, GrubFilesOfTheLooplessPath) {
  const oak::boot::GrubSources sources{.moduleDir = host_.path("grub/i386-pc"), .localeDir = host_.path("locale"),
                                       .font = host_.path("grub/unicode.pf2")};
  for (const char* name : {"normal.mod", "ext2.mod", "moddep.lst", "fdt.lst", "boot.img", "kernel.img"})
    host_.writeFile(std::string("grub/i386-pc/") + name, std::string("host ") + name);
  host_.writeFile("grub/unicode.pf2", "font");
  host_.writeFile("locale/de/LC_MESSAGES/grub.mo", "de");
  host_.writeFile("locale/pt_BR/LC_MESSAGES/grub.mo", "pt_BR");
  host_.writeFile("locale/fr/LC_MESSAGES/other.mo", "not GRUB's");
  const std::string core = host_.writeFile("work/bios-core.img", "core");
  const std::string canary = host_.writeFile("canary", "untouched");
  const std::string grub = rootfs() + "/boot/grub";
  ASSERT_EQ(sh("mkdir -p " + grub + "/i386-pc && ln -s " + canary + " " + grub + "/i386-pc/normal.mod"), 0);
  const oak::stage::TreeWriter tree(runHost_.seam, rootfs(), work_, logger_, runHost_.sandbox);
  const oak::base::WorkLayout work(work_);

  ASSERT_TRUE(oak::boot::installGrubFiles(tree, core, work, sources));
  const std::string staged = work_ + "/grub-files";
  EXPECT_EQ(lines(host_.calls()),
            (std::vector<std::string>{
                "sudo mkdir -p -m 755 " + grub + "/i386-pc",
                "sudo install -m 0644 -t " + grub + "/i386-pc " + staged + "/i386-pc/ext2.mod " + staged +
                    "/i386-pc/normal.mod " + staged + "/i386-pc/moddep.lst " + staged + "/i386-pc/boot.img " + staged +
                    "/i386-pc/core.img",
                "sudo mkdir -p -m 755 " + grub + "/fonts",
                "sudo install -m 0644 -t " + grub + "/fonts " + staged + "/fonts/unicode.pf2",
                "sudo mkdir -p -m 755 " + grub + "/locale",
                "sudo install -m 0644 -t " + grub + "/locale " + staged + "/locale/de.mo " + staged + "/locale/pt_BR.mo",
                "grub-editenv " + staged + "/grubenv create",
                "sudo mkdir -p -m 755 " + grub,
                "sudo install -m 0644 -t " + grub + " " + staged + "/grubenv",
            }));
  EXPECT_EQ(readText(canary), "untouched");
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"i386-pc/normal.mod", "host normal.mod"}, {"i386-pc/core.img", "core"}, {"i386-pc/boot.img", "host boot.img"},
           {"fonts/unicode.pf2", "font"}, {"locale/pt_BR.mo", "pt_BR"}, {"grubenv", "# GRUB Environment Block\n"}}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(grub + "/" + file)));
    EXPECT_EQ(readText(grub + "/" + file), content);
    EXPECT_EQ(modeOf(grub + "/" + file), 0644u);
  }
  for (const char* absent : {"i386-pc/fdt.lst", "i386-pc/kernel.img", "locale/fr.mo"})
    EXPECT_FALSE(fs::exists(grub + "/" + absent)) << absent;
  EXPECT_FALSE(fs::exists(staged));

  // The image's own grubenv stays as it is.
  ASSERT_EQ(sh("echo saved_entry=1 > " + grub + "/grubenv"), 0);
  fs::remove_all(host_.path("calls"));
  fs::create_directories(host_.path("calls"));
  ASSERT_TRUE(oak::boot::installGrubFiles(tree, core, work, sources));
  EXPECT_EQ(readText(grub + "/grubenv"), "saved_entry=1\n");
  EXPECT_EQ(host_.callLog().find("grub-editenv"), std::string::npos) << host_.callLog();

  // A failed copy says where, and the staged names go too.
  host_.respond("install", "exit 1");
  auto st = oak::boot::installGrubFiles(tree, core, work, sources);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to copy GRUB's files into /boot/grub/i386-pc: exit status 1");
  EXPECT_FALSE(fs::exists(staged));

  // No modules on the host: the package to install is named.
  st = oak::boot::installGrubFiles(tree, core, work, {.moduleDir = host_.path("none")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no GRUB modules in " + host_.path("none") + ": install the package grub-pc-bin");
}

TEST_F(DiskImage, ReproducibleBuildFixesIdsAndTimes) {
  host_.install({"sfdisk", "env", "find", "rm", "debugfs"});
  const auto seed = oak::repro::seedFor(recipe_, 1700000000);
  request_.plan.seed = seed;
  request_.plan.loopless = true;
  ASSERT_TRUE(createImage()) << log_;
  const std::string uuid = oak::repro::derivedUuid(seed, "root-fs");
  EXPECT_EQ(readText(rootfs() + "/etc/fstab"), fstab(uuid, oak::repro::derivedVolumeId(seed, "esp")));
  const std::string img = image();
  const std::vector<std::string> calls = lines(host_.calls());
  auto has = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].rfind(prefix, 0) == 0) return i;
    return calls.size();
  };
  EXPECT_TRUE(has("sfdisk --disk-id " + img + " " + oak::repro::derivedUuid(seed, "gpt-disk"))) << log_;
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(has(fmt::format("sfdisk --part-uuid {} {} {}", img, n, oak::repro::derivedUuid(seed, fmt::format("gpt-part-{}", n)))));
  const std::string mkfs = "sudo env E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -F -U " + uuid +
                           " -E offset=1048576,hash_seed=" + oak::repro::derivedUuid(seed, "ext4-hash-seed") + " -d " +
                           rootfs() + " " + img + " 4978688k";
  EXPECT_TRUE(has(mkfs)) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has("sudo find -P " + rootfs() + " -newermt @1700000000 -exec touch -h -m -d @1700000000 {} +"));
  EXPECT_TRUE(has("sudo find -P " + rootfs() + " -exec touch -h -a -d @1700000000 {} +"));
  // Logs go and times are clamped before mkfs copies the tree; the change times it
  // copied are set after it, in the image file itself.
  EXPECT_LT(at("sudo rm -f -- " + rootfs() + "/var/log/dpkg.log"), at("sudo env E2FSPROGS_FAKE_TIME"));
  EXPECT_LT(at("sudo find -P " + rootfs() + " -exec touch"), at("sudo env E2FSPROGS_FAKE_TIME"));
  EXPECT_GT(at("env E2FSPROGS_FAKE_TIME=1700000000 debugfs -w -f - " + img + "?offset=1048576"),
            at("sudo env E2FSPROGS_FAKE_TIME"));
  EXPECT_LT(at("env E2FSPROGS_FAKE_TIME=1700000000 debugfs"), calls.size());
  EXPECT_EQ(espUuid(), oak::repro::derivedVolumeId(seed, "esp"));
}

TEST_F(DiskImage, FailuresBeforeTheAttachReleaseNothing) {
  // Too small for its partitions: the plan, made once before the attach, fails and
  // no loop device is ever taken (it used to be attached first and then leaked).
  const auto size = request_.plan.sizeBytes;
  request_.plan.sizeBytes = 4 << 20;
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "image of 4194304 bytes is too small for its partitions");
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "losetup"), 0u) << host_.callLog();
  request_.plan.sizeBytes = size;

  host_.respond("losetup", "exit 0");  // attached, but names no device
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set up loop device: losetup printed no device");
  EXPECT_EQ(lines(host_.calls()), std::vector<std::string>{"sudo losetup --find --show " + image()});

  // The mount point's place is taken by a file: the loop device is still released.
  host_.respond("losetup", "[ \"$1\" = --find ] && echo /dev/loop7; exit 0");
  ASSERT_EQ(sh("touch " + mnt()), 0);
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to create mount point: mkdir " + mnt() + ": ", 0), 0u)
      << st.error().message();
  const auto calls = lines(host_.calls());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "sudo losetup -d /dev/loop7");
  EXPECT_EQ(calls.back(), "sudo losetup -j " + image());
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "umount"), 0u);
}

// losetup -d returns while the kernel still tears the device down: the image is handed
// on only once no device lists it.
TEST_F(DiskImage, TheDeviceIsHeldUntilTheKernelHasLetGoOfTheImage) {
  host_.respond("losetup", "case $1 in --find) echo /dev/loop7;; -d) echo 3 > \"$FAKE_HOST_DIR/left\";; "
                           "-j) n=$(cat \"$FAKE_HOST_DIR/left\" 2>/dev/null || echo 0); [ \"$n\" -gt 0 ] || exit 0; "
                           "echo $((n - 1)) > \"$FAKE_HOST_DIR/left\"; echo \"/dev/loop7: []: ($2)\";; esac; exit 0");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "sudo losetup -j " + image() + "\n"), 4u) << host_.callLog();
  EXPECT_EQ(log_.find("still held open elsewhere"), std::string::npos) << log_;

  // Held for good (a copy of the mount in another namespace): the image, synced before
  // the unmount, is still made, and the build says why the device stays.
  host_.respond("losetup", "case $1 in --find) echo /dev/loop7;; -j) echo \"/dev/loop7: []: ($2)\";; esac; exit 0");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(log_.find("level=warning msg=\"Loop device /dev/loop7 of " + image() + " is still held open elsewhere"),
            std::string::npos)
      << log_;
  const std::string calls = host_.callLog();
  EXPECT_LT(calls.rfind(inside() + "sync -f " + mnt() + "\n"), calls.rfind(inside() + "umount " + mnt() + "\n")) << calls;
}

TEST_F(DiskImage, OwnershipWarningLeavesTheImageCreated) {
  host_.respond("chown", "exit 1");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(log_.find(logLine("warning", "Could not fix ownership: exit status 1")), std::string::npos) << log_;

  // A boot file that cannot be written ends the image: an error, and the device released.
  host_.respond("cp", "case \"$1\" in */temp_inittab) exit 1;; esac");
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to setup minimal bootable system: failed to create inittab: "
                                  "failed to copy file with sudo: exit status 1");
  const auto calls = lines(host_.calls());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "sudo losetup -d /dev/loop7");
  EXPECT_EQ(calls.back(), "sudo losetup -j " + image());
}

// grub-install is looked for on PATH, then where Debian keeps it; extlinux only
// when it is in neither, and then every failure names what is missing.
TEST_F(DiskImage, BootLoaderChoiceWithoutGrubInstall) {
  fs::remove(host_.path("bin/grub-install"));
  host_.installInSystemDir({"grub-install"});
  host_.install({"extlinux"});
  ASSERT_TRUE(createImage()) << log_;
  // sudo (through nsenter into the image's mount namespace) is handed the path found,
  // so it runs that very program.
  EXPECT_NE(host_.callLog().find("--mount -- " + host_.systemDir() + "/grub-install --target=i386-pc"),
            std::string::npos)
      << host_.callLog();
  EXPECT_EQ(host_.calls("extlinux").size(), 0u) << host_.callLog();
  EXPECT_NE(log_.find(logLine("info", "GRUB installed successfully")), std::string::npos) << log_;

  fs::remove(host_.systemDir() + "/grub-install");
  fs::remove(host_.path("bin/extlinux"));
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to setup minimal bootable system: no boot loader available "
                                  "(grub-install, extlinux), image will not be bootable: grub-install not found: "
                                  "install grub-pc-bin and grub2-common");
  EXPECT_NE(log_.find(logLine("info", "grub-install not available, trying extlinux")), std::string::npos);

  host_.install({"extlinux"});
  fs::remove_all(host_.path("calls"));
  fs::create_directories(host_.path("calls"));
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_NE(host_.callLog().find(inside() + "extlinux --install " + mnt() + "/boot\n"), std::string::npos);
  EXPECT_NE(log_.find(logLine("info", "extlinux installed successfully")), std::string::npos);
  host_.respond("extlinux", "exit 3");
  st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to setup minimal bootable system: extlinux installation failed: exit status 3 "
                                  "(extlinux was tried because grub-install not found: install grub-pc-bin and "
                                  "grub2-common)");
}

// Links in the copied tree are followed with the image as "/": host files stay untouched.
TEST_F(DiskImage, LinksInTheTreeCannotRedirectWritesToTheHost) {
  const std::string hostFstab = host_.writeFile("host/fstab", "host fstab\n");
  const std::string hostCmdline = host_.writeFile("host/cmdline", "host cmdline\n");
  ASSERT_EQ(sh("mkdir -p " + rootfs() + host_.dir() + "/host && ln -s " + hostFstab + " " + rootfs() +
               "/etc/fstab && ln -s " + hostCmdline + " " + rootfs() + "/boot/cmdline.txt"),
            0);
  for (bool loopless : {false, true}) {
    SCOPED_TRACE(loopless ? "loop-less" : "loop");
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    request_.plan.loopless = loopless;
    ASSERT_TRUE(createImage()) << log_;
    EXPECT_EQ(readText(hostFstab), "host fstab\n");
    EXPECT_EQ(readText(hostCmdline), "host cmdline\n");
    const std::string root = loopless ? rootfs() : mnt();
    EXPECT_EQ(readText(root + hostFstab), fstab(rootUuid(), espUuid()));
    EXPECT_NE(readText(root + hostCmdline).find("root=UUID="), std::string::npos);
  }
}

TEST_F(DiskImage, WorkDirectoryWithShellCharactersInjectsNothing) {
  // The name holds a blank, a quote and two kinds of command substitution. Put into a shell
  // command without quoting, it would create one of the files looked for below.
  setWorkDir(host_.path("w d'$(touch PWNED)`touch PWNED2`"));
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), fstab(rootUuid(), espUuid()));
  EXPECT_EQ(readText(mnt() + "/boot/grub/grub.cfg"), grubCfg("6.12.41+deb13-amd64", rootUuid()));
  for (const char* f : {"PWNED", "PWNED2"}) {
    EXPECT_FALSE(fs::exists(host_.path(f)));
    // Looks in the sandbox and in the current directory, as a command run by a shell would write
    // into the directory it was started in.
    EXPECT_FALSE(fs::exists(fs::current_path() / f));
  }
  // No privileged step goes through a shell, so paths reach the tools as single arguments.
  for (const auto& c : host_.calls("sudo")) EXPECT_NE(c.args[0], "sh") << c.line();
}

TEST_F(DiskImage, BootFilesWriteTheirDirectoriesWithPrivilegeAndStopAtTheFirstFailure) {
  ASSERT_EQ(sh("mkdir -p " + mnt() + "/etc"), 0);
  host_.respond("mkdir", "case \"$*\" in */init.d) exit 1;; esac");
  oak::boot::BootTarget target;
  target.root = mnt();
  target.work = oak::base::WorkLayout(work_);
  target.loopDevice = kLoop;
  target.rootUuid = "u-1";
  ::testing::internal::CaptureStderr();
  auto st = oak::boot::installBootFiles(target, logger_);
  log_ = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create init.d directory: failed to create directory with sudo: exit status 1");
  EXPECT_EQ(readText(mnt() + "/etc/fstab"), fstab("u-1", ""));
  EXPECT_EQ(readText(mnt() + "/etc/inittab"), kInittab);
  EXPECT_TRUE(fs::is_directory(mnt() + "/boot"));
  EXPECT_FALSE(fs::exists(mnt() + "/etc/init.d"));
  EXPECT_EQ(host_.calls("sudo").back().line(), "sudo mkdir -p -m 755 " + mnt() + "/etc/init.d");

  host_.respond("mkdir", "exit 1");
  st = oak::boot::installBootFiles(target, logger_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create boot directory: failed to create directory with sudo: exit status 1");
  fs::remove(host_.path("responses/mkdir"));
  host_.respond("chmod", "exit 1");
  st = oak::boot::installBootFiles(target, logger_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set rcS permissions: failed to change mode with sudo: exit status 1");
}

// The size check measures the tree as root before anything is made.
TEST_F(DiskImage, TreeThatDoesNotFitFailsAtOnce) {
  // The scripted usage in bytes and inodes against the size asked for.
  struct Case {
    const char* size;
    const char* duBytes;
    const char* duInodes;
    const char* error;  // empty: fits
  };
  // 1503238553 bytes are about 1.4 GiB, too much for 1G but not for 2G. 734003200 bytes are 700
  // MiB, shown as 0.7 GiB; they do not fit into 200M, while an empty size means the default of 5G.
  // In the 60000 inode case 1 MiB of data is refused all the same.
  const Case cases[] = {
      {"1G", "1503238553", "30000", "image size 1G is too small for the tree (1.4 GiB used); use at least 1900M"},
      {"200M", "734003200", "20000", "image size 200M is too small for the tree (0.7 GiB used); use at least 1100M"},
      {"", "734003200", "20000", ""},
      // Many small files: the inodes, not the bytes, decide.
      {"1G", "1048576", "60000", "image size 1G is too small for the tree (0.0 GiB used); use at least 1400M"},
      {"2G", "1503238553", "30000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.duBytes);
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    // A placeholder left by an earlier case would spoil the check that a refused size writes no
    // image.
    fs::remove(image());
    recipe_.output.size = c.size;
    host_.respond("du", std::string("[ \"$2\" = --inodes ] && echo \"") + c.duInodes + "\t$3\" || echo \"" + c.duBytes +
                            "\t$4\"; exit 0");
    // Makes the cases that fit end quickly in a placeholder, which at the same time shows that the
    // size check let them through.
    host_.respond("mkfs.ext4", "exit 1");  // past the check, the rest is not of interest here
    auto r = finalImage(oak::disk::Placeholder::Allow);
    auto calls = lines(host_.calls());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "sudo du -s -B1 --apparent-size " + rootfs());
    EXPECT_EQ(calls[1], "sudo du -s --inodes " + rootfs());
    // The placeholder is allowed in this run, and still a size that is too small is an error: the
    // option does not cover this check.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // Two calls are the two measurements, so neither a partition nor a file was begun.
      EXPECT_EQ(calls.size(), 2u) << host_.callLog();
      EXPECT_FALSE(fs::exists(image()));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->placeholderReason);
    }
  }
  // Output that does not start with a number must stop the build with the text shown, and not
  // count as zero bytes.
  host_.respond("du", "echo nonsense; exit 0");
  auto r = finalImage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to measure the tree: du printed \"nonsense\"");
}

// A layout's partitions are measured each, before anything is made: a fixed one too
// small for its files fails naming both sizes; the root's files are the tree's less
// the partitions mounted in it.
TEST_F(DiskImage, LayoutPartitionThatDoesNotFitFailsAtOnce) {
  ASSERT_EQ(sh("mkdir -p " + rootfs() + "/var " + rootfs() + "/home"), 0);
  recipe_.output.partitions = {{.type = "root", .size = "2G"},
                               {.type = "var", .fs = "xfs", .size = "1G"},
                               {.type = "home", .size = "min"}};
  struct Case {
    const char* varBytes;
    const char* rootBytes;
    const char* error;  // empty: past the check
  };
  const Case cases[] = {
      {"1503238553", "1610612736", "partition 4 (var, /var): size 1G cannot hold its files: they need 1641M"},
      // 3 GiB in all, 1.4 GiB of it in /var: the 2G root holds the rest.
      {"1503238553", "3221225472", "partition 4 (var, /var): size 1G cannot hold its files: they need 1641M"},
      {"734003200", "3221225472", "partition 3 (root, /): size 2G cannot hold its files: they need 2673M"},
      {"734003200", "2147483648", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.varBytes) + " " + c.rootBytes);
    fs::remove(image());
    // du -s -B1 --apparent-size PATH, du -s --inodes PATH: few inodes, the bytes decide.
    host_.respond("du", std::string("p=${4:-$3}; [ \"$2\" = --inodes ] && { echo \"10\t$p\"; exit 0; }; case $p in "
                                    "*/var) echo \"") + c.varBytes + "\t$p\" ;; */home) echo \"1048576\t$p\" ;; *) echo \"" +
                            c.rootBytes + "\t$p\" ;; esac; exit 0");
    host_.respond("sfdisk", "exit 1");  // past the check, the rest is not of interest here
    auto r = finalImage(oak::disk::Placeholder::Refuse);
    ASSERT_FALSE(r);
    if (*c.error) {
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(fs::exists(image()));
    } else {
      EXPECT_EQ(r.error().message().find("cannot hold"), std::string::npos) << r.error().message();
    }
  }
}

// Every other format is converted from the finished raw image, each once.
TEST_F(DiskImage, ConvertVectorsPerFormat) {
  host_.install({"qemu-img"});
  const std::string o = work_ + "/output/disk.";
  struct Case {
    std::vector<std::string> formats;
    bool compress;
    std::vector<std::string> converts;
  };
  // qcow2 stands twice in the first case and is converted once. Compression adds its options to
  // qcow2, and a request for raw alone needs no conversion at all.
  const Case cases[] = {
      {{"raw", "qcow2", "vmdk", "vdi", "vhdx", "qcow2"},
       false,
       {"qemu-img convert -f raw -O qcow2 " + image() + " " + o + "qcow2",
        "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " + image() + " " + o + "vmdk",
        "qemu-img convert -f raw -O vdi " + image() + " " + o + "vdi",
        "qemu-img convert -f raw -O vhdx " + image() + " " + o + "vhdx"}},
      {{"qcow2"}, true, {"qemu-img convert -f raw -O qcow2 -c -o compression_type=zstd " + image() + " " + o + "qcow2"}},
      {{"raw"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formats.size());
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    recipe_.output.formats = c.formats;
    recipe_.output.compress = c.compress;
    // convert writes five bytes to its last argument and create one byte to its fourth, the image
    // path, so the reported sizes tell the two apart.
    host_.respond("qemu-img", "case \"$1\" in convert) printf 12345 > \"${@: -1}\";; create) printf 1 > \"$4\";; esac");
    auto r = finalImage();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->placeholderReason) << *r->placeholderReason;
    std::vector<std::string> converts;
    for (const auto& call : host_.calls("qemu-img"))
      if (call.args[0] == "convert") converts.push_back(call.line());
    EXPECT_EQ(converts, c.converts);
    // The raw path is given even when raw was not asked for, as in the second case, since the
    // conversions read from it.
    EXPECT_EQ(r->rawPath, image());
    std::vector<std::string> got;
    for (const auto& image : r->images) got.push_back(image.format + " " + image.path + " " + std::to_string(image.bytes));
    std::vector<std::string> want;
    for (const auto& f : c.formats) {
      const std::string entry =
          f == "raw" ? "raw " + image() + " " + std::to_string(fs::file_size(image())) : f + " " + o + f + " 5";
      // Leaves out repeated formats, so the expected list has qcow2 once, at its first place.
      if (std::find(want.begin(), want.end(), entry) == want.end()) want.push_back(entry);
    }
    EXPECT_EQ(got, want);
  }
  // --output copies the file of the format its extension names, else the raw image.
  recipe_.output.formats = {"raw", "qcow2"};
  const auto images = finalImage()->images;
  // The extension picks the image, and the format must also have been built: vmdk is known but was
  // not asked for, so the raw image is used. The name "qcow2" without a dot has no extension and
  // gives raw as well.
  EXPECT_EQ(oak::disk::imageForOutput(image(), images, "/tmp/x.qcow2"), o + "qcow2");
  EXPECT_EQ(oak::disk::imageForOutput(image(), images, "/tmp/x.vmdk"), image()) << "vmdk not asked for";
  EXPECT_EQ(oak::disk::imageForOutput(image(), images, "/tmp/x.img"), image());
  EXPECT_EQ(oak::disk::imageForOutput(image(), images, "qcow2"), image());

  // create still succeeds, so the raw image is made first and the failure belongs to the
  // conversion.
  host_.respond("qemu-img", "[ \"$1\" = convert ] && exit 1; exit 0");
  recipe_.output.formats = {"vdi"};
  auto r = finalImage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to convert the image to vdi: exit status 1");
}

static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A root that grows: the ESP moves to 1 MiB so the root (still partition 1) is the
// disk's last partition; fstab asks systemd to grow its ext4 and a repart definition
// grows the partition. Without systemd-repart in the image the build fails.
TEST_F(DiskImage, GrowRootPutsTheRootLastAndWritesItsGrowth) {
  request_.plan.boot.growRoot = true;
  ASSERT_EQ(sh("mkdir -p " + rootfs() + "/usr/bin && touch " + rootfs() + "/usr/bin/systemd-repart"), 0);
  for (BootMode mode : {BootMode::Hybrid, BootMode::Uefi, BootMode::Bios}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
    sh("rm -rf " + mnt());
    request_.plan.boot.mode = mode;
    ASSERT_TRUE(createImage()) << log_;
    std::vector<std::string> parted;
    for (const auto& c : host_.calls("sudo"))
      if (c.args[0] == "parted") parted.push_back(c.line());
    // The whole table in one parted run.
    std::string want = std::string("sudo parted ") + kLoop + " mklabel gpt";
    want += std::string(" mkpart primary ext4 ") + (mode == BootMode::Bios ? "2048s" : "526336s") + " 10483711s";
    if (mode != BootMode::Uefi) want += " mkpart bios 34s 2047s set 2 bios_grub on";
    if (mode != BootMode::Bios)
      want += std::string(" mkpart ESP fat32 2048s 526335s set ") + (mode == BootMode::Uefi ? "2" : "3") + " esp on";
    EXPECT_EQ(parted, std::vector<std::string>{want});
    if (mode != BootMode::Bios) {
      EXPECT_EQ(bytesAt(image(), 1 << 20, 10), "FAT32-BOOT") << "the ESP is written at 1 MiB";
    }
    const std::string fstabText = readText(mnt() + "/etc/fstab");
    EXPECT_TRUE(contains(fstabText, "UUID=" + rootUuid() + "\t/\text4\trw,errors=remount-ro,x-systemd.growfs\t0\t1\n"))
        << fstabText;
    EXPECT_EQ(readText(mnt() + "/etc/repart.d/50-oakrune-root.conf"),
              "# Written by oakrune: the root partition grows to fill its disk on boot.\n[Partition]\n"
              "Type=linux-generic\n");
  }
}

TEST_F(DiskImage, GrowRootWithoutSystemdRepartFails) {
  request_.plan.boot.growRoot = true;
  auto st = createImage();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to setup minimal bootable system: output.grow_root needs systemd-repart in the image: install the "
            "systemd-repart package");
  EXPECT_TRUE(contains(host_.callLog(), "losetup -d")) << "the loop device is released";
}

// The cloud formats: a fixed vhd of the raw image's exact size, and for gce the raw
// image as disk.raw in a sparse gzip'd GNU tar named NAME.tar.gz.
TEST_F(DiskImage, CloudFormatVectors) {
  host_.install({"qemu-img", "tar"});
  host_.respond("qemu-img", "case \"$1\" in convert) printf 12345 > \"${@: -1}\";; create) printf 1 > \"$4\";; esac");
  host_.respond("tar", "printf 123 > \"${10}\"");
  recipe_.output.formats = {"vhd", "gce", "qcow2"};
  auto r = finalImage();
  ASSERT_TRUE(r) << r.error().message();
  const std::string o = work_ + "/output/disk.";
  std::vector<std::string> converts;
  for (const auto& c : host_.calls())
    if (c.program == "tar" || (c.program == "qemu-img" && c.args[0] == "convert")) converts.push_back(c.line());
  EXPECT_EQ(converts, (std::vector<std::string>{
                          "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " + image() + " " + o + "vhd",
                          "tar --create --format=gnu --sparse --gzip --numeric-owner --owner=0 --group=0 "
                          "--transform=s|.*|disk.raw| --file " + o + "tar.gz --directory " + work_ +
                              "/output -- disk.img",
                          "qemu-img convert -f raw -O qcow2 " + image() + " " + o + "qcow2"}));
  std::vector<std::string> got;
  for (const auto& image : r->images) got.push_back(image.format + " " + image.path + " " + std::to_string(image.bytes));
  EXPECT_EQ(got, (std::vector<std::string>{"vhd " + o + "vhd 5", "gce " + o + "tar.gz 3", "qcow2 " + o + "qcow2 5"}));
  EXPECT_EQ(oak::disk::imageForOutput(image(), r->images, "/tmp/x.tar.gz"), o + "tar.gz");
  EXPECT_EQ(oak::disk::imageForOutput(image(), r->images, "/tmp/x.vhd"), o + "vhd");

  host_.respond("tar", "exit 2");
  recipe_.output.formats = {"gce"};
  auto failed = finalImage();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to convert the image to gce: exit status 2");
}

// The final image: the bootable image, or the placeholder in its place.
TEST_F(DiskImage, FinalImageFailsOrFallsBackToThePlaceholderWhenAllowed) {
  // Attached and partitioned, then mkfs fails: the partial raw file must not stay.
  host_.respond("mkfs.ext4", "exit 1");
  auto failed = finalImage();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to format partition: exit status 1");
  // The raw file existed when mkfs failed. Left behind, it could be mistaken for a finished image.
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_EQ(log_.find("placeholder"), std::string::npos) << log_;

  auto r = finalImage(oak::disk::Placeholder::Allow);
  // The same failure becomes a success with a reason attached, so callers can see from
  // placeholderReason that the file does not boot.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rawPath, image());
  EXPECT_EQ(r->placeholderReason, "failed to format partition: exit status 1");
  // The placeholder is a text file, so it is not listed as an image of any format.
  EXPECT_TRUE(r->images.empty());
  EXPECT_EQ(readText(image()), "oakrune image: disk\nbase-image: oak-test/base:1\nstages: 2\nNote: Bootable image creation failed");
  EXPECT_NE(log_.find(logLine("warning", "Failed to create bootable image: failed to format partition: exit status 1, "
                                         "falling back to placeholder")),
            std::string::npos)
      << log_;
  // Compares positions in the log: the message of the final step comes before that of the bootable
  // image it starts.
  EXPECT_LT(log_.find("Creating final output image"), log_.find("Creating bootable disk image"));
}

// A name or boot value the image step could not use never reaches it: the check
// refuses the recipe, and nothing runs or is written.
TEST_F(DiskImage, FinalImageErrorsWriteNothing) {
  for (const char* name : {"../x", "a/b", ".", ".."}) {
    recipe_.name = name;
    auto path = planAndMake();
    ASSERT_FALSE(path) << name;
    EXPECT_NE(path.error().message().find("\"" + std::string(name) + "\" is not a plain file name"), std::string::npos)
        << path.error().message();
  }
  recipe_.name = "disk";
  recipe_.output.boot = "efi";
  auto path = planAndMake();
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message().find("output.boot"), std::string::npos) << path.error().message();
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
    const oak::stage::TreeWriter tree(runHost_.seam, rootfs(), work_, logger_, runHost_.sandbox);
    const oak::base::WorkLayout work(work_);
    oak::stage::StageContext ctx{
        .tree = tree, .stageDir = stageDir_, .work = work, .logger = logger_, .sandbox = runHost_.sandbox};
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
  // Without options the result is one raw image of 5G, 5 * 1024^3 = 5368709120 bytes. As qemu-img
  // is not installed here, the file is made sparse directly.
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
  // qemu-img gets whole MiB, rounded down: 1536K becomes 1M and 512K becomes 0M. Formats given as
  // a string, an empty list, a numeric size or an empty filename fall back to the defaults, while
  // a list without any string creates nothing and still succeeds. A repeated format is created
  // again here, unlike in the conversions.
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
    // Checked for the first case alone: the log gives the exact size asked for, 1536 * 1024 =
    // 1572864 bytes, though qemu-img was given 1M.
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
  // Formats are handled in the order listed, so the image before the unknown one stays and the one
  // after it is not begun.
  EXPECT_EQ(lines(host_.calls()), std::vector<std::string>{"qemu-img create -f qcow2 " + out("oakrune.qcow2") + " 2M"});
  EXPECT_EQ(marker(), "");

  host_.respond("qemu-img", "exit 1");
  st = runStage(Map{{"formats", Value(List{"vmdk"})}, {"size", "1M"}});
  // For vmdk a failing qemu-img is an error; the raw format below can do without the tool.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create vmdk image: qemu-img failed: exit status 1");
  // A failing qemu-img for raw falls back to the sparse file.
  ASSERT_TRUE(runStage(Map{{"size", "3M"}})) << log_;
  EXPECT_NE(log_.find(logLine("warning", "qemu-img failed, falling back to sparse file")), std::string::npos);
  EXPECT_EQ(fs::file_size(out("oakrune.raw")), 3145728u);

  // From here on the tool is missing rather than failing, and the sizes and names are handled by
  // the code's own path.
  fs::remove(host_.path("bin/qemu-img"));
  struct Case {
    Map options;
    std::string error;
  };
  // Size suffixes and format names are case-sensitive, so 5g and RAW are refused. Size 0 parses,
  // but the sparse file cannot be made from it.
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
  // The path ../x.raw would have ended up here, beside the output folder, and a/b would have
  // needed a folder named a.
  EXPECT_FALSE(fs::exists(work_ + "/x.raw"));
  EXPECT_FALSE(fs::exists(out("a")));

  // vmdk without qemu-img: a raw sparse file under the vmdk name.
  ASSERT_TRUE(runStage(Map{{"formats", Value(List{"vmdk"})}, {"size", "10KB"}})) << log_;
  EXPECT_NE(log_.find(logLine("warning", "qemu-img not found, falling back to raw image")), std::string::npos);
  // KB counts as 1024 bytes, so 10KB gives 10240, and the size is not rounded to MiB on this path.
  EXPECT_EQ(fs::file_size(out("oakrune.vmdk")), 10240u);
}

}  // namespace

namespace {

// Whole builds through the binary: a mini base image from a fake runtime, then
// the qemu stage and the disk image against the fake disk tools.
class DiskBuild : public oak::testing::ImageBuild {
 protected:
  void SetUp() override {
    ImageBuild::SetUp();  // as root: fake sudo unpacks and copies for real
    if (IsSkipped()) return;
    ASSERT_EQ(sh("cd " + img() + " && mkdir -p etc boot && echo box > etc/hostname && "
                 "touch boot/vmlinuz-6.12.117+deb13-amd64 boot/initrd.img-6.12.117+deb13-amd64"),
              0);
    packImage();
  }
  oak::testing::RunResult build(const std::string& name, const std::vector<std::string>& extra = {}) {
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
    std::vector<std::string> args{"build", "--work-dir", host_.workDir(), "recipe.yml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return host_.run(args);
  }
  void resetCalls() {
    fs::remove_all(host_.path("calls"));
    fs::create_directories(host_.path("calls"));
  }
  std::vector<std::string> diskCalls() const {
    std::vector<std::string> out;
    for (const auto& c : host_.calls()) {
      if (c.program == "qemu-img" || (c.program == "sudo" && !c.args.empty() &&
                                       (c.args[0] == "losetup" || c.args[0] == "parted" || c.args[0] == "umount" ||
                                        c.args[0] == "partx" || c.args[0] == "mount" || c.args[0] == "grub-install" ||
                                        c.args[0] == "nsenter")))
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
  // No overlay of the tree here (the fixture's mount refuses it): mounted, installed and
  // unmounted inside the image's own mount namespace, each namespace named by its holder.
  std::vector<std::string> holders;
  for (const auto& c : host_.calls())
    if (c.program == "sudo" && c.args.size() > 2 && c.args[0] == "nsenter" &&
        std::find(holders.begin(), holders.end(), c.args[2]) == holders.end())
      holders.push_back(c.args[2]);
  ASSERT_EQ(holders.size(), 2u) << host_.callLog();
  const std::string in = "sudo nsenter --target " + holders[1] + " --mount -- ";
  EXPECT_EQ(diskCalls(), (std::vector<std::string>{
                             "qemu-img create -f qcow2 " + w + "/output/vm.qcow2 64M",
                             "qemu-img create -f vmdk " + w + "/output/vm.vmdk 64M",
                             "sudo losetup -j " + img,
                             "qemu-img create -f raw " + img + " 5120M",
                             "sudo nsenter --target " + holders[0] + " --mount -- mount -t overlay overlay -o lowerdir=" +
                                 w + "/rootfs,upperdir=" + w + "/overlay/upper,workdir=" + w + "/overlay/work,volatile " +
                                 w + "/mount",
                             "sudo losetup --find --show " + img,
                             "sudo parted /dev/loop7 mklabel gpt mkpart primary ext4 2048s 9959423s mkpart bios 34s "
                             "2047s set 2 bios_grub on mkpart ESP fat32 9959424s 10483711s set 3 esp on",
                             in + "mount /dev/loop7p1 " + w + "/mount",
                             in + "grub-install --target=i386-pc --boot-directory=" + w +
                                 "/mount/boot --modules=part_gpt ext2 /dev/loop7",
                             in + "sync -f " + w + "/mount",
                             in + "umount " + w + "/mount",
                             "sudo partx -d /dev/loop7",
                             "sudo losetup -d /dev/loop7",
                             "sudo losetup -j " + img,
                         }));
  EXPECT_EQ(r.err.find("falling back to placeholder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not mount an overlay of the tree (failed to mount an overlay of the tree: exit status 32), "
                       "building the image through a loop device"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(w + "/overlay")) << "the overlay's layer goes with it";
  // The tree is copied in, as the finishing steps left it: named after the recipe.
  EXPECT_EQ(readText(w + "/mount/etc/hostname"), "minimal\n");
  EXPECT_NE(readText(w + "/mount/boot/grub/grub.cfg").find("linux /boot/vmlinuz-6.12.117+deb13-amd64 "), std::string::npos);
  EXPECT_EQ(readText(w + "/stages/00-org.millrace.qemu/qemu-completed"), "qemu stage completed");
  EXPECT_NE(r.err.find(logLine("info", "Output image: " + img)), std::string::npos) << r.err;
}

TEST_F(DiskBuild, PlaceholderOnlyWhenAllowed) {
  host_.respond("mkfs.ext4", "exit 1");
  auto failed = build("minimal");
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  // Without the option the build fails and leaves no file under the image's name.
  EXPECT_FALSE(fs::exists(host_.workDir() + "/output/minimal.img"));
  // The failed build released its device too, so its calls must be dropped for the count at the
  // end to cover the second run alone.
  resetCalls();
  auto r = build("minimal", {"--allow-placeholder"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readText(host_.workDir() + "/output/minimal.img"),
            "oakrune image: minimal\nbase-image: oak-test/base:1\nstages: 1\nNote: Bootable image creation failed");
  // Falling back to the placeholder does not skip the release of the loop device, and it happens
  // once.
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "losetup -d"), 1u);
}

TEST_F(DiskBuild, RecipeNameThatLeavesTheOutputFolderFails) {
  // The second name is quoted for YAML, so the recipe holds two dots; the message shows the name
  // without those quotes.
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
  // Two dots followed by .img give this odd file name, which must not appear either.
  EXPECT_FALSE(fs::exists(host_.workDir() + "/...img"));
  // Neither disk tools nor the runtime were called, so the recipe was refused before any work was
  // done.
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "losetup"), 0u);
  EXPECT_EQ(oak::testing::countOf(host_.callLog(), "podman"), 0u);
}

}  // namespace

namespace {

// A tree with what `boot: uki` needs: one kernel with its initrd, ukify and systemd-boot.
void makeUkiTree(const std::string& root) {
  ASSERT_EQ(sh("mkdir -p " + root + "/proc " + root + "/dev " + root + "/tmp " + root + "/usr/bin " + root +
               "/usr/lib/systemd/boot/efi && cd " + root + " && touch boot/vmlinuz-6.12.1 boot/initrd.img-6.12.1 "
               "usr/bin/ukify usr/lib/systemd/boot/efi/linuxx64.efi.stub && echo sd-boot > "
               "usr/lib/systemd/boot/efi/systemd-bootx64.efi"),
            0);
}

}  // namespace

// `boot: uki`: the tree's ukify makes one image per kernel in the sandbox with the
// kernel command line; systemd-boot and that image are signed by sbsign, which is
// given the key by path only; the ESP holds them and loader.conf, and neither GRUB
// nor a grub.cfg is made; the tools the build installed are purged before the fill.
TEST_F(DiskImage, UkiImageIsMadeByTheTreesUkifyAndSignedWithTheKeyByPathOnly) {
  makeUkiTree(rootfs());
  host_.install({"ukify", "sbsign", "apt-mark", "apt-get", "env"});
  host_.respond("ukify", "for a; do case $a in --output=*) o=${a#--output=};; esac; done; echo uki > \"$FAKE_HOST_DIR/rootfs$o\"");
  host_.respond("sbsign", "{ echo signed; cat \"$7\"; } > \"$6\"");
  host_.respond("apt-mark", "[ \"$1\" = showauto ] && echo systemd-ukify; exit 0");
  host_.respond("mcopy", "mkdir -p \"$FAKE_HOST_DIR/esp-files/$(dirname \"${4#::/}\")\" && cp \"$3\" \"$FAKE_HOST_DIR/esp-files/${4#::/}\"");
  const std::string canary = "PRIVATE-KEY-CANARY-0c4f";
  const std::string key = host_.writeFile("keys/db.key", "-----BEGIN PRIVATE KEY-----\n" + canary + "\n");
  const std::string cert = host_.writeFile("keys/db.crt", "certificate\n");
  request_.plan.boot.mode = BootMode::Uefi;
  request_.plan.boot.loader = oak::boot::Loader::Uki;
  request_.plan.boot.signer = oak::boot::SecureBootSigner{.key = key, .certificate = cert, .fingerprint = "ab"};
  request_.plan.loopless = true;
  ASSERT_TRUE(createImage()) << log_;

  const std::string uuid = rootUuid();
  const std::string stage = work_ + "/uki";
  const std::string staged = "/tmp/oakrune-" + std::to_string(::getpid()) + "-oakrune-6.12.1.efi";
  const auto calls = host_.calls();
  std::vector<std::string> wanted{
      "sbsign --key " + key + " --cert " + cert + " --output " + stage + "/systemd-bootx64.efi " + stage +
          "/systemd-bootx64.efi.unsigned",
      "ukify build --linux=/boot/vmlinuz-6.12.1 --initrd=/boot/initrd.img-6.12.1 --cmdline=root=UUID=" + uuid +
          " rw console=ttyS0 --os-release=@/etc/os-release --uname=6.12.1 --output=" + staged,
      "sbsign --key " + key + " --cert " + cert + " --output " + stage + "/oakrune-6.12.1.efi " + stage +
          "/oakrune-6.12.1.efi.unsigned",
      "apt-mark showauto systemd-ukify systemd-boot-efi",
      "env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y",
      "mmd -i " + work_ + "/esp.img ::/EFI ::/EFI/BOOT ::/EFI/systemd ::/EFI/Linux ::/loader"};
  const std::string log = host_.callLog();
  size_t at = 0;
  for (const auto& line : wanted) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The purge comes before the file system is filled from the tree.
  EXPECT_LT(log.find("apt-get autoremove"), log.find("mkfs.ext4")) << log;
  for (const auto& c : calls) {
    EXPECT_EQ(c.stdinData.find(canary), std::string::npos) << c.line();
    EXPECT_EQ(c.line().find(canary), std::string::npos) << c.line();
    EXPECT_NE(c.program, "grub-mkimage") << c.line();
  }
  EXPECT_EQ(log_.find(canary), std::string::npos) << log_;
  const std::string esp = host_.path("esp-files");
  EXPECT_EQ(readText(esp + "/EFI/BOOT/BOOTX64.EFI"), "signed\nsd-boot\n");
  EXPECT_EQ(readText(esp + "/EFI/systemd/systemd-bootx64.efi"), "signed\nsd-boot\n");
  EXPECT_EQ(readText(esp + "/EFI/Linux/oakrune-6.12.1.efi"), "signed\nuki\n");
  EXPECT_EQ(readText(esp + "/loader/loader.conf"), "timeout 0\neditor no\n");
  EXPECT_FALSE(fs::exists(rootfs() + "/boot/grub/grub.cfg"));
  EXPECT_FALSE(fs::exists(rootfs() + staged)) << "the sandbox's output goes";
  EXPECT_FALSE(fs::exists(stage)) << "the staged files go";
  EXPECT_EQ(treeUse_, oak::disk::TreeUse::Written);

  // Tools the recipe installed itself are not automatic: nothing is removed.
  fs::remove_all(host_.path("calls"));
  fs::create_directories(host_.path("calls"));
  host_.respond("apt-mark", "exit 0");
  ASSERT_TRUE(createImage()) << log_;
  EXPECT_EQ(host_.callLog().find("autoremove"), std::string::npos) << host_.callLog();
}

// Each way the kernel images cannot be made is one error, and nothing staged stays.
TEST_F(DiskImage, UkiFailuresSayWhat) {
  makeUkiTree(rootfs());
  host_.install({"ukify", "sbsign", "apt-mark", "apt-get", "env"});
  request_.plan.boot.mode = BootMode::Uefi;
  request_.plan.boot.loader = oak::boot::Loader::Uki;
  request_.plan.loopless = true;
  struct Case {
    const char* program;
    const char* answer;
    bool signer;
    const char* error;
  };
  const Case cases[] = {
      {"ukify", "echo 'no stub' >&2; exit 1", false,
       "failed to make the unified kernel image of 6.12.1: exit status 1, output: no stub"},
      {"sbsign", "echo 'Invalid key' >&2; exit 1", true, "failed to sign systemd-boot: exit status 1, output: Invalid key"},
      {"rm-kernel", "", false,
       "output.boot uki: no kernel with an initrd in /boot (a kernel stage with initramfs: true makes one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    host_.respond("ukify", "for a; do case $a in --output=*) o=${a#--output=};; esac; done; echo uki > \"$FAKE_HOST_DIR/rootfs$o\"");
    host_.respond("sbsign", "cp \"$7\" \"$6\"");
    if (std::string(c.program) == "rm-kernel")
      ASSERT_EQ(sh("rm -f " + rootfs() + "/boot/initrd.img-6.12.1"), 0);
    else
      host_.respond(c.program, c.answer);
    if (c.signer)
      request_.plan.boot.signer = oak::boot::SecureBootSigner{.key = "/k", .certificate = "/c", .fingerprint = "ab"};
    else
      request_.plan.boot.signer.reset();
    auto st = createImage();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(work_ + "/uki"));
  }
}
