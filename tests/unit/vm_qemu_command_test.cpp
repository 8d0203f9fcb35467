// The QEMU side of a boot check: image detection, accelerator choice, the argument
// vector and the UEFI firmware copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "vm/firmware.h"
#include "vm/qemu_command.h"

using namespace oak;
namespace fs = std::filesystem;

namespace {

// Checks how a boot check is prepared: the image format is read from the file's bytes, an
// accelerator is picked, the settings become QEMU's argument vector, and the UEFI variable store
// is copied for one run. Tests that need files share this fixture under two aliases. It gives each
// test an empty directory before it starts and deletes it afterwards. The argument vectors are
// compared as joined strings, so the image and firmware paths in them need not exist.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name, so tests running side by side stay apart as long as
    // their names differ across both aliases.
    dir_ = ::testing::TempDir() + "oak-vm-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what a run that ended before TearDown may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

// Zero-filled data with the bytes written over it at the given offset. They must fit within the
// size, or the string grows: two bytes at 510 fill 510 and 511 and leave the length at 1024.
std::string sector(size_t at, std::string_view bytes, size_t size = 1024) {
  std::string data(size, '\0');
  data.replace(at, bytes.size(), bytes);
  return data;
}

}  // namespace

using VmImage = Scratch;

TEST_F(VmImage, FormatFromTheFileItself) {
  EXPECT_EQ(vm::detectImageFormat(file("a.qcow2", "QFI\xfb" + std::string(100, '\0'))), vm::ImageFormat::Qcow2);
  // The boot signature 55 AA fills the last two bytes of the first 512-byte sector.
  EXPECT_EQ(vm::detectImageFormat(file("mbr.img", sector(510, "\x55\xaa"))), vm::ImageFormat::Raw);
  // A GPT header starts in the second sector, at byte 512. There is no 55 AA here, so the header
  // alone must be enough.
  EXPECT_EQ(vm::detectImageFormat(file("gpt.img", sector(512, "EFI PART"))), vm::ImageFormat::Raw);
  // Named like an image is not enough.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"text.qcow2", "oakrune image: placeholder\n"}, {"empty.img", ""}, {"short.img", "\x55\xaa"},
           {"zero.img", std::string(4096, '\0')}}) {
    // The file short.img holds the right signature bytes, but at offset 0 instead of 510, and
    // zero.img is long enough but has no signature.
    auto path = file(name, content);
    auto r = vm::detectImageFormat(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "not a disk image: " + path);
  }
  // A directory gets the same refusal as a file of the wrong kind, while a path that does not
  // exist reports the failed open.
  EXPECT_EQ(vm::detectImageFormat(dir_).error().message(), "not a disk image: " + dir_);
  EXPECT_EQ(vm::detectImageFormat(dir_ + "/missing.img").error().message(),
            "open " + dir_ + "/missing.img: no such file or directory");
}

TEST_F(VmImage, AutoAcceleratorNeedsAWritableKvmDevice) {
  EXPECT_EQ(vm::resolveAccel(vm::AccelChoice::Auto, dir_ + "/no-kvm"), vm::Accel::Tcg);
  const std::string readOnly = file("ro-kvm", "");
  ::chmod(readOnly.c_str(), 0444);
  // Root may write to a file of mode 0444, so the expectation holds just for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(vm::resolveAccel(vm::AccelChoice::Auto, readOnly), vm::Accel::Tcg);
  }
  // A plain writable file passes for the device here, so the choice rests on access and not on the
  // kind of file.
  EXPECT_EQ(vm::resolveAccel(vm::AccelChoice::Auto, file("kvm", "")), vm::Accel::Kvm);
  EXPECT_EQ(vm::resolveAccel(vm::AccelChoice::Tcg, file("kvm2", "")), vm::Accel::Tcg);
  // An explicit choice is kept even though the device is missing; the fallback to TCG belongs to
  // Auto.
  EXPECT_EQ(vm::resolveAccel(vm::AccelChoice::Kvm, dir_ + "/no-kvm"), vm::Accel::Kvm);
  // KVM cannot run an arm64 guest on this amd64 host.
  EXPECT_EQ(vm::resolveAccel(vm::AccelChoice::Auto, file("kvm3", ""), oak::recipe::Architecture::Arm64), vm::Accel::Tcg);
}

TEST(VmQemuCommand, Vectors) {
  // QEMU splits -drive options at commas, so a comma in the file name is doubled. Fields left out
  // show their defaults: raw format, TCG, no firmware drives and no network.
  vm::QemuSetup bios{.image = "/img/disk,1.img", .bus = vm::DiskBus::Ide, .memoryMib = 512};
  EXPECT_EQ(base::join(vm::qemuArguments(bios), " "),
            "-accel tcg -m 512 -nographic -no-reboot -snapshot "
            "-drive file=/img/disk,,1.img,format=raw,if=ide -nic none");

  vm::QemuSetup uefi{.image = "rel/d.qcow2", .format = vm::ImageFormat::Qcow2, .firmware = vm::Firmware::Uefi,
                     .accel = vm::Accel::Kvm, .sshPort = 2222, .ovmfCode = "/fw/CODE.fd", .ovmfVars = "/tmp/x/VARS.fd"};
  // The relative image path is expected as an absolute one, resolved against the working
  // directory.
  const std::string relative = fs::current_path().string() + "/rel/d.qcow2";
  EXPECT_EQ(base::join(vm::qemuArguments(uefi), " "),
            "-accel kvm -m 1024 -nographic -no-reboot -snapshot "
            "-drive if=pflash,format=raw,readonly=on,file=/fw/CODE.fd -drive if=pflash,format=raw,file=/tmp/x/VARS.fd "
            "-drive file=" + relative + ",format=qcow2,if=virtio "
            "-nic user,model=virtio-net-pci,hostfwd=tcp:127.0.0.1:2222-:22");

  // QEMU has no default machine for arm64 guests, so the machine and CPU must be named. The -smp
  // option appears because a CPU count is set; the other setups leave it out.
  vm::QemuSetup arm{.image = "/img/a.img", .firmware = vm::Firmware::Uefi, .ovmfCode = "/fw/AAVMF_CODE.fd",
                    .ovmfVars = "/tmp/y/AAVMF_VARS.fd", .guest = oak::recipe::Architecture::Arm64, .cpus = 4};
  EXPECT_EQ(base::join(vm::qemuArguments(arm), " "),
            "-machine virt -cpu max -smp 4 -accel tcg -m 1024 -nographic -no-reboot -snapshot "
            "-drive if=pflash,format=raw,readonly=on,file=/fw/AAVMF_CODE.fd -drive if=pflash,format=raw,file=/tmp/y/AAVMF_VARS.fd "
            "-drive file=/img/a.img,format=raw,if=virtio -nic none");

  // Secure Boot: only q35 with SMM keeps the variable store from the guest, so the firmware enforces.
  vm::QemuSetup secure{.image = "/img/v.img", .firmware = vm::Firmware::Uefi, .ovmfCode = "/fw/CODE_4M.secboot.fd",
                       .ovmfVars = "/tmp/z/VARS_4M.snakeoil.fd", .secureBoot = true};
  EXPECT_EQ(base::join(vm::qemuArguments(secure), " "),
            "-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on "
            "-accel tcg -m 1024 -nographic -no-reboot -snapshot "
            "-drive if=pflash,format=raw,readonly=on,file=/fw/CODE_4M.secboot.fd "
            "-drive if=pflash,format=raw,file=/tmp/z/VARS_4M.snakeoil.fd "
            "-drive file=/img/v.img,format=raw,if=virtio -nic none");
  auto files = vm::secureBootFiles(oak::recipe::Architecture::Amd64, "");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->code, "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd");
  EXPECT_EQ(files->vars, "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd");
  // A variable store of the caller's own replaces the default one.
  files = vm::secureBootFiles(oak::recipe::Architecture::Amd64, "/keys/my-vars.fd");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->vars, "/keys/my-vars.fd");
  auto armSecure = vm::secureBootFiles(oak::recipe::Architecture::Arm64, "");
  ASSERT_FALSE(armSecure);
  EXPECT_EQ(armSecure.error().message(), "--secure-boot: no Secure Boot firmware is known for arm64");
}

using VmFirmware = Scratch;

TEST_F(VmFirmware, PrivateCopyOfTheVariableStore) {
  // The directory exists but is empty, so the error names the code image.
  auto missing = vm::UefiFirmware::prepare(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "UEFI firmware " + dir_ + "/OVMF_CODE.fd not found: install the package ovmf");

  file("OVMF_CODE.fd", "code");
  const std::string vars = file("OVMF_VARS.fd", "vars");
  // Declared outside the block, so the path can still be checked once the firmware object is gone.
  std::string copy;
  {
    auto fw = vm::UefiFirmware::prepare(dir_);
    ASSERT_TRUE(fw) << fw.error().message();
    EXPECT_EQ(fw->code(), dir_ + "/OVMF_CODE.fd");
    copy = fw->vars();
    EXPECT_NE(copy, vars);
    struct stat st{};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask drops the file type bits. Just the owner may read the copy or enter its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(copy).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Stands in for a guest that changes its UEFI variables; the original read back at the end
    // must not show it.
    std::ofstream(copy, std::ios::app) << "written by the guest";
  }
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << "the copy's directory goes with its owner";
  std::ifstream in(vars);
  std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(original, "vars");
}
