// The boot command through the real binary against a fake qemu-system-x86_64 that
// plays a serial console: the exact QEMU vector, the login and commands, the
// password kept out of every argument, output and transcript, and the failures.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fakehost.h"

using oak::testing::countOf;
using oak::testing::FakeHost;
using oak::testing::readText;
using oak::testing::RunResult;
namespace fs = std::filesystem;

namespace {

// The secrecy checks search whole outputs for this text, so it must not occur in them for another
// reason.
constexpr const char* kPassword = "Tr0ub4dor&3";

// Plays a guest on the terminal QEMU would have given it: boot messages, getty
// (which echoes the user name), login, and a shell that answers the tool's marker
// lines. FAKE_QEMU picks a scenario; the expected password is in a file, so it is
// in no environment.
constexpr const char* kFakeQemu = R"FAKE(#!/bin/bash
PATH="$PATH:/usr/bin:/bin"
printf '%s\0' "$@" > "$FAKE_HOST_DIR/qemu.argv"
env > "$FAKE_HOST_DIR/qemu.env"
echo $PPID > "$FAKE_HOST_DIR/qemu.ppid"
echo $$ > "$FAKE_HOST_DIR/qemu.pid.tmp" && mv "$FAKE_HOST_DIR/qemu.pid.tmp" "$FAKE_HOST_DIR/qemu.pid"
for a in "$@"; do
  case $a in
    if=pflash,format=raw,file=*)
      vars=${a#if=pflash,format=raw,file=}
      { echo "$vars"; [ -w "$vars" ] && echo writable; } > "$FAKE_HOST_DIR/qemu.vars" ;;
  esac
done
scenario=${FAKE_QEMU:-login}
# Enter arrives as CR, which a guest's terminal turns into a line end.
stty icrnl
say() { printf '%s' "$1"; }
getline() { IFS= read -r line; }
boot() {
  say $'SeaBIOS (version 1.16-fake)\r\nBooting from Hard Disk...\r\n'
  say $'[    0.000000] Linux version 6.12.0-fake (fake@build)\r\n'
}
case $scenario in
  qemu-fails) echo "qemu-system-x86_64: -drive file=x: Could not open 'x': Permission denied" >&2; exit 1 ;;
  panic) boot; say $'[    2.100000] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n'; sleep 600 ;;
  initramfs) boot; say $'ALERT!  /dev/sda1 does not exist.  Dropping to a shell!\r\n\r\n(initramfs) '; sleep 600 ;;
  hang) boot; say $'Loading initial ramdisk ...\r\n'; sleep 600 ;;
esac
boot
say $'\r\nDebian GNU/Linux 13 fake ttyS0\r\n\r\nfake login: '
getline; user=$line
say "$user"$'\r\n'
say "${FAKE_PROMPT:-Password: }"
getline; pw=$line
[ "$scenario" = echo-password ] && say "$pw"
say $'\r\n'
if [ "$user" != debian ] || [ "$pw" != "$(< "$FAKE_HOST_DIR/expected-password")" ]; then
  sleep 0.2
  say $'\r\nLogin incorrect\r\nfake login: '
  sleep 600
fi
say $'Linux fake 6.12.0-fake x86_64\r\n\r\ndebian@fake:~$ '
status=0
while getline; do
  read -r -a words <<< "$line"
  case $line in
    "stty -echo"*) nonce=${line##* }; say "__OAK_${nonce}_R__"$'\n' ;;
    "exit "*) say $'logout\n\n'"__OAK_${nonce}_X_${line#exit }__"$'\n'; sleep 600 ;;
    "printf '__OAK_%s_B__"*) say "__OAK_${words[2]}_B__"$'\n' ;;
    "printf '\n__OAK_%s_E_"*) say $'\n'"__OAK_${words[2]}_E_${status}__"$'\n' ;;
    id) say $'uid=1000(debian) gid=1000(debian) groups=1000(debian),27(sudo)\n'; status=0 ;;
    false) status=1 ;;
    echo-secret) say "the password is $pw"$'\n'; status=0 ;;
    *) say "bash: $line: command not found"$'\n'; status=127 ;;
  esac
done
)FAKE";

// The tests and the fake programs talk through files in the fake host's directory. SetUp leaves
// the expected password and the qemu-img answer there; the fake QEMU leaves its arguments,
// environment, process ids and the path of its variable store. A record stays until the next start
// overwrites it or a test removes it, so after several boots it describes the last one that
// reached QEMU.
class BootCommand : public ::testing::Test {
 protected:
  // Each test starts with a working setup: a fake QEMU, a raw image and a harmless qemu-img
  // answer. Tests of a failure then take away or replace just the piece they are about.
  void SetUp() override {
    host_.writeFile("bin/qemu-system-x86_64", kFakeQemu);
    ::chmod(host_.path("bin/qemu-system-x86_64").c_str(), 0755);
    host_.writeFile("expected-password", kPassword);
    // 1024 bytes are all the format detection reads. With 55 AA at offsets 510 and 511 and zeros
    // elsewhere the image counts as raw through its MBR signature; there is neither a qcow2 magic
    // nor a GPT header.
    std::string mbr(1024, '\0');
    mbr[510] = '\x55';
    mbr[511] = '\xaa';
    image_ = host_.writeFile("disk.img", mbr);
    // qemu-img describes a qcow2 image as the test tells it; by default one that is all in its file.
    host_.install({"qemu-img"});
    // The answer is read from the file at each call, so a test changes it by rewriting
    // qemu-img.json and need not install the fake again.
    host_.respond("qemu-img", "cat \"$FAKE_HOST_DIR/qemu-img.json\"");
    describeImage();
  }

  // The answer of `qemu-img info --output=json` for any image: a plain qcow2 with `extra` in it.
  void describeImage(const nlohmann::json& extra = nlohmann::json::object()) {
    // The description is built anew at each call, so what an earlier call merged in does not
    // linger.
    nlohmann::json info = {{"virtual-size", 1048576},
                           {"filename", "/any/disk.qcow2"},
                           {"format", "qcow2"},
                           {"format-specific", {{"type", "qcow2"}, {"data", {{"compat", "1.1"}}}}}};
    // A merge patch joins objects key by key: a data-file given under format-specific/data is
    // added beside compat, where a plain assignment would drop the rest of the object. Arrays are
    // replaced whole.
    info.merge_patch(extra);
    host_.writeFile("qemu-img.json", info.dump(4));
  }

  // Runs the boot command to its end and returns its exit code and outputs. The scenario reaches
  // the fake QEMU through the environment, which the tool has to pass on.
  RunResult boot(std::vector<std::string> args, const std::string& scenario = "login",
                 const std::optional<std::string>& stdinData = std::nullopt) {
    std::vector<std::string> all{"boot"};
    all.insert(all.end(), args.begin(), args.end());
    return host_.run(all, {{"FAKE_QEMU", scenario}}, oak::testing::RunAs::Self, "", stdinData);
  }

  // The arguments of the last start, without the program name, since the fake records only "$@".
  // NUL separates them because an argument may hold spaces or line ends.
  std::vector<std::string> qemuArgv() const {
    std::string raw = readText(host_.path("qemu.argv"));
    std::vector<std::string> out;
    // Each argument ends with a NUL, so "-m\0" "1024\0" gives "-m" and "1024", and nothing is
    // added after the last one.
    for (size_t start = 0, nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(raw.substr(start, nul - start));
    return out;
  }

  // The fake writes this record before anything else, so its absence means that QEMU was not run,
  // as long as no earlier boot in the same test left one.
  bool qemuStarted() const { return fs::exists(host_.path("qemu.argv")); }

  FakeHost host_;
  std::string image_;
};

// Splits at every single space, to write an expected vector as one readable line. Two spaces in a
// row would give an empty argument, and a path with a space would be torn apart, so the expected
// lines must have neither.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the end itself, so the last word is taken too: for "-nic none" start
  // goes 0, 5, 10, and 10 exceeds the size of 9.
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    out.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

}  // namespace

// Compares whole vectors, so an added, missing or reordered argument fails. The rows cover the
// defaults, a relative image path that must come out absolute, and a qcow2 image with memory, KVM
// and port forwarding set.
TEST_F(BootCommand, ReachesTheLoginPromptWithTheDocumentedVector) {
  std::string qcow(1024, '\0');
  // The magic is enough for the format detection; the fake QEMU does not open the image, so the
  // rest may stay zero.
  qcow.replace(0, 4, "QFI\xfb");
  const std::string qcowImage = host_.writeFile("disk.qcow2", qcow);
  const std::string head = "-accel tcg -m 1024 -nographic -no-reboot -snapshot ";
  struct {
    std::vector<std::string> args;
    std::string vector;
  } cases[] = {
      {{"--accel", "tcg", image_}, head + "-drive file=" + image_ + ",format=raw,if=virtio -nic none"},
      {{"--disk", "ide", "--accel", "tcg", "disk.img"}, head + "-drive file=" + image_ + ",format=raw,if=ide -nic none"},
      {{"--accel", "kvm", "--memory", "2048", "--ssh-port", "2222", qcowImage},
       "-accel kvm -m 2048 -nographic -no-reboot -snapshot -drive file=" + qcowImage +
           ",format=qcow2,if=virtio -nic user,model=virtio-net-pci,hostfwd=tcp:127.0.0.1:2222-:22"},
  };
  // The row with --accel kvm passes on a machine without KVM as well: an explicit choice is not
  // probed, and the fake ignores it.
  for (const auto& c : cases) {
    auto r = boot(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(qemuArgv(), words(c.vector));
    EXPECT_NE(r.out.find("first output"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kernel started"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("login prompt"), std::string::npos) << r.out;
    // The duration differs from run to run, so only the text around it is compared.
    EXPECT_TRUE(r.out.ends_with(" s)\n") && r.out.find("✅ Boot check passed (") != std::string::npos) << r.out;
  }
  auto r = boot({"--accel", "tcg", "--disk", "ide", image_});
  // rfind with position 0 can match only at the very start, so this and the similar checks below
  // test a prefix without searching the rest.
  EXPECT_EQ(r.out.rfind("🚀 Booting " + image_ + " (raw, BIOS, ide disk, 1024 MiB, TCG)\n", 0), 0u) << r.out;

  // Auto takes KVM exactly when the device opens for writing.
  r = boot({image_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const bool kvm = ::access("/dev/kvm", R_OK | W_OK) == 0;
  // The vector for this guest begins with -accel, so index 1 is its value; a machine option in
  // front would shift it.
  EXPECT_EQ(qemuArgv()[1], kvm ? "kvm" : "tcg");
}

// The guest writes its firmware variables, so the tool hands QEMU a copy. The fake notes the
// copy's path and whether it could be written while it ran, because by the time the test looks the
// copy must be gone.
TEST_F(BootCommand, UefiUsesAPrivateCopyOfTheVariableStore) {
  if (::access("/usr/share/OVMF/OVMF_CODE.fd", R_OK) != 0 || ::access("/usr/share/OVMF/OVMF_VARS.fd", R_OK) != 0)
    GTEST_SKIP() << "package ovmf not installed";
  auto r = boot({"--uefi", "--accel", "tcg", image_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto argv = qemuArgv();
  // The record has the path on its first line and, if the file was writable, the word "writable"
  // on the second.
  std::string record = readText(host_.path("qemu.vars"));
  ASSERT_NE(record.find('\n'), std::string::npos) << record;
  const std::string vars = record.substr(0, record.find('\n'));
  EXPECT_NE(record.find("\nwritable\n"), std::string::npos) << "the copy must be writable for the guest";
  EXPECT_NE(vars, "/usr/share/OVMF/OVMF_VARS.fd");
  EXPECT_EQ(vars.rfind("/tmp/oakrune-boot-", 0), 0u) << vars;
  // The parent directory is checked, not just the file, so a temporary directory left empty would
  // fail too.
  EXPECT_FALSE(fs::exists(fs::path(vars).parent_path())) << "the private copy outlived the boot";
  // The copy's directory has a different name each run, so the path just read from the record is
  // put into the expected vector.
  EXPECT_EQ(argv, words("-accel tcg -m 1024 -nographic -no-reboot -snapshot "
                        "-drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE.fd "
                        "-drive if=pflash,format=raw,file=" + vars + " "
                        "-drive file=" + image_ + ",format=raw,if=virtio -nic none"));
  EXPECT_NE(r.out.find("UEFI"), std::string::npos) << r.out;
}

// An arm64 image: qemu-system-aarch64 as a virt machine with the CPU it can emulate,
// always UEFI (AAVMF, with a private copy of its variables) and TCG on this host.
TEST_F(BootCommand, Arm64BootsTheVirtMachineWithAavmf) {
  if (::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0 || ::access("/usr/share/AAVMF/AAVMF_VARS.fd", R_OK) != 0)
    GTEST_SKIP() << "package qemu-efi-aarch64 not installed";
  host_.writeFile("bin/qemu-system-aarch64", kFakeQemu);
  ::chmod(host_.path("bin/qemu-system-aarch64").c_str(), 0755);
  // With the PC's program gone, the boot can pass only if the tool looks for the guest's own
  // program.
  fs::remove(host_.path("bin/qemu-system-x86_64"));
  auto r = boot({"--arch", "arm64", "--json", image_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string record = readText(host_.path("qemu.vars"));
  const std::string vars = record.substr(0, record.find('\n'));
  EXPECT_EQ(vars.rfind("/tmp/oakrune-boot-", 0), 0u) << vars;
  EXPECT_TRUE(vars.ends_with("/AAVMF_VARS.fd")) << vars;
  EXPECT_NE(record.find("\nwritable\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(vars).parent_path())) << "the private copy outlived the boot";
  // No --accel is given: Auto settles on TCG because the guest's machine name differs from the
  // host's, whatever the state of /dev/kvm. Here -machine, -cpu and -smp come before -accel.
  EXPECT_EQ(qemuArgv(), words("-machine virt -cpu max -smp 4 -accel tcg -m 1024 -nographic -no-reboot -snapshot "
                              "-drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.fd "
                              "-drive if=pflash,format=raw,file=" + vars + " "
                              "-drive file=" + image_ + ",format=raw,if=virtio -nic none"));
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["architecture"], "arm64");
  EXPECT_EQ(doc["firmware"], "uefi");
  EXPECT_EQ(doc["accel"], "tcg");

  r = boot({"--arch", "riscv64", image_});
  EXPECT_EQ(r.err, "Error: invalid --arch \"riscv64\" (choose amd64 or arm64)\n");
  // The package named in the error is not the program's name, so the hint has to come from the
  // architecture's facts.
  fs::remove(host_.path("bin/qemu-system-aarch64"));
  r = boot({"--arch", "arm64", image_});
  EXPECT_EQ(r.err, "Error: qemu-system-aarch64 not found on PATH: install the package qemu-system-arm\n");
}

// Without --arch the image tells: its root partition's type, else the UEFI loader in
// its EFI system partition, read through the real sfdisk and mtools on the file (a
// qcow2 image's table and ESP copied out with the real qemu-img first). BOOTAA64.EFI
// or root-arm64 boots the arm64 machine; BOOTX64.EFI or nothing known the PC. --arch
// decides, in one line when the image says otherwise.
TEST_F(BootCommand, ArchitectureFromTheImage) {
  // sfdisk and mkfs.vfat often lie in /usr/sbin, which an ordinary user's PATH may lack, so that
  // directory is tried as well.
  for (const char* tool : {"sfdisk", "mkfs.vfat", "mmd", "mcopy", "mdir", "qemu-img"})
    if (system(fmt::format("command -v {} >/dev/null 2>&1 || test -x /usr/sbin/{}", tool, tool).c_str()) != 0)
      GTEST_SKIP() << tool << " not installed";
  if (::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0 || ::access("/usr/share/OVMF/OVMF_CODE.fd", R_OK) != 0)
    GTEST_SKIP() << "UEFI firmware not installed";
  host_.writeFile("bin/qemu-system-aarch64", kFakeQemu);
  ::chmod(host_.path("bin/qemu-system-aarch64").c_str(), 0755);
  // These must be the real programs: SetUp's qemu-img prints a fixed description whatever it is
  // asked, and could neither convert an image nor copy a part out.
  for (const char* tool : {"sfdisk", "mdir", "qemu-img"}) host_.installReal(tool);
  // ASSERT_EQ returns from the function it stands in and so needs one without a result. Keeping it
  // in this lambda lets imageWith, which returns a path, use it; a failed step is recorded, but
  // the caller goes on.
  const auto sh = [](const std::string& script) { ASSERT_EQ(system(script.c_str()), 0) << script; };
  // A 96 MiB GPT disk whose ESP (partition 2, 64 MiB at 8 MiB: more than the part a
  // qcow2's copy takes) holds the loader `loader`; without one, no ESP and a root of `rootType`.
  const auto imageWith = [&](const std::string& name, const std::string& loader,
                             const std::string& rootType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4") {
    // The file system is made in a file of its own and then copied into the disk image, so neither
    // a loop device nor root is needed.
    const std::string image = host_.path(name), fat = host_.path(name + ".fat");
    // Positions are in sectors of 512 bytes. The root starts at 2048 (1 MiB) and takes 8192 (4
    // MiB), so it ends at 5 MiB; the ESP starts at 16384 (8 MiB) and takes 131072 (64 MiB), ending
    // at 72 MiB, well inside the 96 MiB.
    sh(fmt::format("truncate -s 96M {0} && printf 'label: gpt\nstart=2048, size=8192, type={1}\n{2}' | "
                   "PATH=$PATH:/usr/sbin sfdisk -q {0}",
                   image, rootType,
                   loader.empty() ? "" : "start=16384, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"));
    // mkfs.vfat counts in KiB, so 65536 makes 64 MiB, the exact size of the partition, and dd's
    // seek=8 with 1 MiB blocks lands on its start. Without conv=notrunc dd would cut the disk off
    // behind the copy and lose the backup GPT at its end.
    if (!loader.empty())
      sh(fmt::format("PATH=$PATH:/usr/sbin mkfs.vfat -C {1} 65536 >/dev/null && mmd -i {1} ::/EFI ::/EFI/BOOT && "
                     "echo x > {1}.efi && mcopy -i {1} {1}.efi ::/EFI/BOOT/{2} && "
                     "dd if={1} of={0} bs=1M seek=8 conv=notrunc status=none",
                     image, fat, loader));
    return image;
  };
  // The raw image stays beside the converted one, so one table can list both. Naming the source
  // format keeps qemu-img from guessing it.
  const auto qcow2Of = [&](const std::string& raw) {
    sh(fmt::format("qemu-img convert -f raw -O qcow2 {0} {0}.qcow2", raw));
    return raw + ".qcow2";
  };
  // The first two images differ only in their loader and the last two only in their root
  // partition's type, so each source of evidence is tested without the other.
  const std::string arm = imageWith("arm.img", "BOOTAA64.EFI");
  const std::string pc = imageWith("pc.img", "BOOTX64.EFI");
  const std::string armRoot = imageWith("arm-root.img", "", "B921B045-1DF0-41C3-AF44-4C6F280D3FAE");
  const std::string pcRoot = imageWith("pc-root.img", "", "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709");
  const struct {
    std::string image;
    std::vector<std::string> args;
    const char* arch;     // the document's "architecture"; nullptr: none, the PC
    std::string warning;  // the line on standard error; empty: none
  } cases[] = {
      {arm, {}, "arm64", ""},
      {pc, {}, nullptr, ""},
      {image_, {}, nullptr, ""},  // no GPT at all
      {armRoot, {}, "arm64", ""},
      {pcRoot, {}, nullptr, ""},
      {qcow2Of(arm), {}, "arm64", ""},
      {qcow2Of(pc), {}, nullptr, ""},
      {qcow2Of(armRoot), {}, "arm64", ""},
      {arm, {"--arch", "arm64"}, "arm64", ""},
      {arm, {"--arch", "amd64"}, nullptr,
       "⚠️  " + arm + " is an arm64 image (EFI/BOOT/BOOTAA64.EFI): booting it as amd64, as --arch says\n"},
      {armRoot, {"--arch", "amd64"}, nullptr,
       "⚠️  " + armRoot + " is an arm64 image (its root partition's type): booting it as amd64, as --arch says\n"},
  };
  // No row passes --uefi or --accel: firmware and machine have to follow from the architecture
  // alone.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", c.image});
    const auto r = boot(args);
    const std::string what = c.image + (c.args.empty() ? "" : " " + c.args[1]);
    ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    // For amd64 the key is left out altogether, also when --arch amd64 was given, so its absence
    // is checked and not a value.
    if (c.arch)
      EXPECT_EQ(doc["architecture"], c.arch) << what;
    else
      EXPECT_FALSE(doc.contains("architecture")) << what;
    EXPECT_EQ(doc["firmware"], c.arch ? "uefi" : "bios") << what;
    // Compared in full, so a row without a warning also shows that reading the image printed
    // nothing on standard error.
    EXPECT_EQ(r.err, c.warning) << what;
  }
}

// Follows one login from typing the password to the transcript. The fake echoes the password at
// the prompt and again from a command, so the secrecy checks have real occurrences to hide. A
// second run reads the password from a file and checks the JSON document; a third changes the
// prompt's language.
TEST_F(BootCommand, LogsInRunsCommandsAndKeepsThePasswordSecret) {
  const std::string log = host_.path("serial.log");
  auto r = boot({"--accel", "tcg", "--login", "debian", "--run", "id", "--run", "echo-secret", "--run", "false",
                 "--keep-log", log, image_},
                "echo-password", std::string(kPassword) + "\nmore input\n");
  // The boot and the login succeed; the status is 1 because the last command, false, returned 1.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "Error: command `false` exited with status 1\n");
  EXPECT_NE(r.out.find("logged in as debian"), std::string::npos) << r.out;
  // The fake wraps each command's output in marker lines; the report must hold the output and the
  // status without them.
  EXPECT_NE(r.out.find("--- id (exit status 0)\nuid=1000(debian) gid=1000(debian) groups=1000(debian),27(sudo)\n"),
            std::string::npos) << r.out;
  // Masking has to cover what commands print, not just the echo at the login prompt.
  EXPECT_NE(r.out.find("--- echo-secret (exit status 0)\nthe password is ********\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- false (exit status 1)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Boot check passed"), std::string::npos) << r.out;

  const std::string transcript = readText(log);
  // The user name must stay readable in the transcript: it is echoed by getty and is no secret.
  EXPECT_NE(transcript.find("fake login: debian\r\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Password: ********"), std::string::npos) << "the guest echoed it; the log masks it";
  for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
           {"stdout", r.out}, {"stderr", r.err}, {"transcript", transcript},
           {"qemu argv", readText(host_.path("qemu.argv"))}, {"qemu environment", readText(host_.path("qemu.env"))}})
    EXPECT_EQ(text.find(kPassword), std::string::npos) << "password in " << what << ":\n" << text;

  // From a file, with the document: every command passes.
  const std::string pwFile = host_.writeFile("pw.txt", std::string(kPassword) + "\n");
  r = boot({"--accel", "tcg", "--json", "--login", "debian", "--password-file", pwFile, "--run", "id", image_});
  // Parsing the whole of standard output also shows that no progress line is mixed into the
  // document.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["user"], "debian");
  EXPECT_EQ(doc["accel"], "tcg");
  EXPECT_EQ(doc["disk"], "virtio");
  EXPECT_EQ(doc["firmware"], "bios");
  EXPECT_EQ(doc["format"], "raw");
  EXPECT_EQ(doc["login_prompt"], true);
  EXPECT_FALSE(doc.contains("error"));
  // Each stage that was reached has a number here; a stage that was not is null, as the panic case
  // of the failure test shows.
  for (const char* key : {"first_output", "kernel", "login_prompt", "logged_in"})
    EXPECT_TRUE(doc["times"][key].is_number()) << key << ": " << doc.dump();
  ASSERT_EQ(doc["commands"].size(), 1u);
  EXPECT_EQ(doc["commands"][0]["command"], "id");
  EXPECT_EQ(doc["commands"][0]["exit_status"], 0);
  EXPECT_EQ(doc["commands"][0]["output"], "uid=1000(debian) gid=1000(debian) groups=1000(debian),27(sudo)");
  // Sorted keys, two-space indent, like the build's document.
  EXPECT_EQ(r.out.rfind("{\n  \"accel\": \"tcg\",\n  \"commands\": [\n", 0), 0u) << r.out;

  // A translated prompt.
  r = host_.run({"boot", "--accel", "tcg", "--login", "debian", "--run", "id", image_},
                {{"FAKE_QEMU", "login"}, {"FAKE_PROMPT", "Passwort: "}}, oak::testing::RunAs::Self, "",
                std::string(kPassword) + "\n");
  // The fake asks with "Passwort: " here, so a tool that waited for the English word would not get
  // as far as the shell.
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Each row pairs a scenario of the fake with the one line the tool must print. Apart from
// qemu-fails, the fake sleeps for ten minutes after its last message, so the tool has to recognise
// the state from the console text or its own timeout, not from QEMU's exit.
TEST_F(BootCommand, EachFailureIsOneLineAndStatusOne) {
  struct {
    std::string scenario;
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {"login", {"--login", "debian"}, "login as debian failed: Login incorrect"},
      {"panic", {}, "the guest kernel panicked: Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"},
      {"initramfs", {}, "the guest dropped to the initramfs shell: ALERT!  /dev/sda1 does not exist.  Dropping to a shell!"},
      {"hang", {"--timeout", "1"},
       "timed out after 1 s waiting for the login prompt; last console line: \"Loading initial ramdisk ...\""},
      {"qemu-fails", {},
       "QEMU exited early (exit status 1) while waiting for the login prompt: "
       "qemu-system-x86_64: -drive file=x: Could not open 'x': Permission denied"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--accel", "tcg"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(image_);
    // The password is given in every scenario but matters only for the one that logs in: the user
    // is right, the password is not, and the guest answers "Login incorrect".
    auto r = boot(args, c.scenario, "wrong password\n");
    EXPECT_EQ(r.exitCode, 1) << c.scenario;
    // Equality, not a search: a second line on standard error would fail as well.
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.scenario;
    // A sleeping fake does not end by itself this soon, so its absence shows that the tool stopped
    // it.
    EXPECT_TRUE(oak::testing::processGone(host_.path("qemu.pid"))) << c.scenario << ": QEMU not stopped";
  }

  // The document holds the failure too, and is all standard output holds.
  auto r = boot({"--accel", "tcg", "--json", image_}, "panic");
  EXPECT_EQ(r.exitCode, 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["login_prompt"], false);
  // The key stays in the document with a null value, so a reader can tell a stage that was not
  // reached from a field that does not exist.
  EXPECT_TRUE(doc["times"]["login_prompt"].is_null());
  EXPECT_EQ(doc["error"].get<std::string>().rfind("the guest kernel panicked: ", 0), 0u) << r.out;
}

// An image that makes QEMU open another file (a host file, for an untrusted image) is
// refused from qemu-img's description, before QEMU starts; a raw image needs none.
TEST_F(BootCommand, OnlyAnImageAllInItsOwnFileBoots) {
  // The image itself is the same in each case; only the description from the fake qemu-img
  // changes, so the refusal has to come from that answer.
  std::string qcow(1024, '\0');
  qcow.replace(0, 4, "QFI\xfb");
  const std::string qcowImage = host_.writeFile("disk.qcow2", qcow);
  const std::string advice = ": oakrune boot starts only self-contained images; run qemu-img convert first";
  const struct {
    const char* what;
    std::string extra;  // merged into a plain qcow2's description; not JSON: the whole answer
    std::string error;
  } cases[] = {
      {"backing file",
       R"({"backing-filename": "../../etc/shadow", "full-backing-filename": "/etc/shadow", "backing-filename-format": "raw"})",
       qcowImage + " has a backing file (/etc/shadow)" + advice},
      {"relative backing file only", R"({"backing-filename": "base.img"})",
       qcowImage + " has a backing file (base.img)" + advice},
      {"data file", R"({"format-specific": {"data": {"data-file": "/root/secret", "data-file-raw": false}}})",
       qcowImage + " has an external data file (/root/secret)" + advice},
      {"vmdk extent",
       R"({"format-specific": {"type": "vmdk", "data": {"extents": [
            {"filename": "/any/disk.qcow2"}, {"filename": "/dev/sda", "format": "FLAT"}]}}})",
       qcowImage + " has an extent outside the file (/dev/sda)" + advice},
      {"garbage", "not json", qcowImage + ": qemu-img info gave no description"},
  };
  // The first row gives both backing names and expects the full one in the message; the second has
  // just the relative name, which then takes its place. In the vmdk row the first extent equals
  // the description's own file name and passes, so it is the second that is refused.
  for (const auto& c : cases) {
    if (c.extra.starts_with('{')) {
      describeImage(nlohmann::json::parse(c.extra));
    } else {
      // Written as it stands, because text that is no JSON could not be merged into a description.
      host_.writeFile("qemu-img.json", c.extra);
    }
    auto r = boot({"--accel", "tcg", qcowImage});
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.what;
    // Even the line announcing the boot must not appear, since the check comes before it.
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_FALSE(qemuStarted()) << c.what;
  }

  // The description is asked for read-only, shared, with the format and the local-file
  // protocol pinned (a comma in the path doubled), and never for the backing chain.
  const std::string odd = host_.writeFile("a,b.qcow2", qcow);
  // Puts the plain description back after the garbage of the last case; otherwise this boot would
  // be refused as well.
  describeImage();
  auto r = boot({"--accel", "tcg", odd});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The log holds the calls of the whole test, those of the refused cases included, hence the
  // search from the back.
  const auto calls = host_.calls("qemu-img");
  // The last description asked (the image's table is copied out after it).
  const auto described = std::find_if(calls.rbegin(), calls.rend(),
                                      [](const auto& c) { return !c.args.empty() && c.args[0] == "info"; });
  ASSERT_NE(described, calls.rend());
  EXPECT_EQ(described->args,
            (std::vector<std::string>{"info", "--output=json", "--force-share", "--image-opts",
                                      "driver=qcow2,read-only=on,file.driver=file,file.filename=" + host_.path("a,,b.qcow2")}));

  // A raw image is given to QEMU as raw: nothing to ask.
  r = boot({"--accel", "tcg", image_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The raw boot must not have added a call to the log taken before it.
  EXPECT_EQ(host_.calls("qemu-img").size(), calls.size());

  // qemu-img's own failure, and none at all.
  fs::remove(host_.path("qemu.argv"));
  host_.respond("qemu-img", "echo \"qemu-img: Could not open 'x': Permission denied\" >&2; exit 1");
  r = boot({"--accel", "tcg", "disk.qcow2"});
  // The message repeats the path as the user typed it, though the command itself is given the
  // absolute one.
  EXPECT_EQ(r.err,
            "Error: failed to inspect disk.qcow2: exit status 1, output: qemu-img: Could not open 'x': Permission denied\n");
  fs::remove(host_.path("bin/qemu-img"));
  r = boot({"--accel", "tcg", qcowImage});
  EXPECT_EQ(r.err, "Error: qemu-img not found on PATH: install the package qemu-utils\n");
  EXPECT_FALSE(qemuStarted());
}

// On "exit 3" the fake prints the end marker with the status and then sleeps, as a guest lives on
// after a logout. The tool must act on the marker; the command after it has no shell left to run
// in.
TEST_F(BootCommand, ACommandThatEndsTheShellEndsTheCheckAtOnce) {
  // The fake guest lives on after the shell ends; waiting for it would end in the timeout's error.
  auto r = boot({"--accel", "tcg", "--login", "debian", "--timeout", "60", "--run", "exit 3", "--run", "id", image_},
                "login", std::string(kPassword) + "\n");
  // The tool's own status is 1; the shell's 3 appears only in the message.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Error: command `exit 3` ended the shell with status 3\n"), std::string::npos) << r.err;
  EXPECT_TRUE(oak::testing::processGone(host_.path("qemu.pid"))) << "QEMU not stopped";
}

// Mistakes in options, image, password source and log path must be found before a machine is
// started. Each row expects the whole of standard error, an empty standard output and no record
// from the fake QEMU.
TEST_F(BootCommand, BadUseIsRefusedBeforeQemuStarts) {
  // These 35 bytes hold no qcow2 magic and are too few for the MBR check, which needs 512, and the
  // GPT check, which needs 520.
  const std::string text = host_.writeFile("notes.img", "just some text that is long enough\n");
  const std::string fifo = host_.path("fifo");
  // The FIFO has no other end. A plain open would hang on it; a non-blocking one succeeds for
  // reading, so its type gives it away, and fails for writing with "no such device or address".
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--disk", "scsi", image_}, "invalid --disk \"scsi\" (choose ide or virtio)"},
      {{"--accel", "hvf", image_}, "invalid --accel \"hvf\" (choose auto, kvm or tcg)"},
      {{"--memory", "1G", image_}, "invalid --memory \"1G\" (MiB from 64 to 1048576)"},
      {{"--timeout", "0", image_}, "invalid --timeout \"0\" (seconds from 1 to 86400)"},
      {{"--ssh-port", "70000", image_}, "invalid --ssh-port \"70000\" (a port from 1 to 65535)"},
      {{"--run", "id", image_}, "--run needs --login USER"},
      {{"--password-file", "pw", image_}, "--password-file needs --login USER"},
      {{"--login", "debian", "--run", "", image_},
       "invalid --run \"\" (one line of at most 2048 bytes without control characters)"},
      {{"--login", "debian", "--run", "id\nreboot", image_},
       "invalid --run \"id\nreboot\" (one line of at most 2048 bytes without control characters)"},
      {{"--login", "no body", image_}, "invalid --login \"no body\" (a user name)"},
      {{"missing.img"}, "open missing.img: no such file or directory"},
      {{text}, "not a disk image: " + text},
      {{"--login", "debian", image_}, "no password on standard input (its first line is read)"},
      {{"--login", "debian", "--password-file", "nope", image_}, "open nope: no such file or directory"},
      {{"--keep-log", "disk.img", image_}, "--keep-log disk.img is the image itself"},
      {{"--keep-log", "no/such/dir/log", image_}, "open no/such/dir/log: no such file or directory"},
      // FIFOs are opened without waiting for the other end.
      {{fifo}, "not a disk image: " + fifo},
      {{"--keep-log", fifo, image_}, "open " + fifo + ": no such device or address"},
      {{"--keep-log", "/dev/null", image_}, "--keep-log /dev/null is not a regular file"},
  };
  for (const auto& c : cases) {
    // No standard input data is passed, which is what the row about the missing password relies
    // on.
    auto r = boot(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(qemuStarted()) << c.error;
  }
  // One row names the image as its own log; had the tool opened it for writing before comparing
  // the two, the size would no longer be the 1024 bytes SetUp wrote.
  EXPECT_EQ(readText(image_).size(), 1024u) << "the image was touched";

  // In JSON mode the refusal is a document as well.
  auto r = boot({"--json", "--disk", "scsi", image_});
  EXPECT_EQ(r.exitCode, 1);
  // The text in the document lacks the "Error: " that the plain output puts in front.
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"], "invalid --disk \"scsi\" (choose ide or virtio)");

  // The arguments are valid this time, so the missing program is the first thing that can fail.
  fs::remove(host_.path("bin/qemu-system-x86_64"));
  r = boot({image_});
  EXPECT_EQ(r.err, "Error: qemu-system-x86_64 not found on PATH: install the package qemu-system-x86\n");
  EXPECT_EQ(r.exitCode, 1);

  // A wrong count of images is misuse of the command: the usage follows.
  r = boot({});
  EXPECT_EQ(r.exitCode, 1);
  // Only the beginning is compared, so the list of options below the usage line may change freely.
  EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 0\nUsage:\n  oakrune boot IMAGE [options]\n", 0), 0u) << r.err;
}

// Running the tool blocks this thread until it ends, so a second one sends the signal. The tool
// has to turn SIGTERM into an orderly end: QEMU stopped, the firmware copy removed and one line of
// error.
TEST_F(BootCommand, AnInterruptStopsQemuAndRemovesTheFirmwareCopy) {
  // Without the OVMF files the test still runs, as a BIOS boot, and leaves out what concerns the
  // firmware copy.
  const bool uefi = ::access("/usr/share/OVMF/OVMF_VARS.fd", R_OK) == 0 && ::access("/usr/share/OVMF/OVMF_CODE.fd", R_OK) == 0;
  pid_t qemu = 0;
  std::thread interrupter([&] {
    // The deadline keeps this thread from waiting for ever when QEMU is not started; qemu then
    // stays 0 and the assertion after the join reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string pid = readText(host_.path("qemu.pid"));
      if (auto nl = pid.find('\n'); nl != std::string::npos) pid.resize(nl);
      // The fake moves its pid file into place complete and after writing qemu.ppid, so once a pid
      // is seen the parent's is there too. The record of the variable store comes later, so a UEFI
      // run has to wait for it separately.
      if (!pid.empty() && (!uefi || fs::exists(host_.path("qemu.vars")))) {
        qemu = std::stoi(pid);
        // The fake's parent is the tool that started QEMU.
        const pid_t tool = std::stoi(readText(host_.path("qemu.ppid")));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the boot get under way
        ::kill(tool, SIGTERM);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::string> args{"--accel", "tcg", image_};
  if (uefi) args.insert(args.begin(), "--uefi");
  // In this scenario the guest stays silent after its boot messages, so the tool is still waiting
  // for a login prompt when the signal comes.
  auto r = boot(args, "hang");
  // Joining first makes it sound to read qemu, which the other thread wrote.
  interrupter.join();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: interrupted by signal: terminated\n");
  ASSERT_GT(qemu, 0);
  EXPECT_TRUE(oak::testing::processGone(host_.path("qemu.pid"))) << "QEMU outlived the tool";
  if (uefi) {
    std::string record = readText(host_.path("qemu.vars"));
    // The record outlives the boot and still names the copy's directory, which must be gone
    // although the tool was interrupted.
    EXPECT_FALSE(fs::exists(fs::path(record.substr(0, record.find('\n'))).parent_path()));
  }
}

TEST_F(BootCommand, HelpShowsTheOptions) {
  auto r = host_.run({"boot", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  // The spaces belong to the expected text: they fix the indentation of each option and the gap
  // before its description.
  for (const char* text : {"      --run CMD ", "      --login USER ", "      --disk BUS ", "      --uefi ", "  -j, --json "})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  // The command must also be listed in the general help, and its options must reach the completion
  // script for bash.
  EXPECT_NE(host_.run({"--help"}).out.find("\n  boot "), std::string::npos);
  EXPECT_NE(host_.run({"completion", "bash"}).out.find("--run"), std::string::npos);
}
