/*
 * Turns a machine setup into QEMU's argument vector and answers the questions asked before it:
 * which format the image has, whether KVM can serve the guest, and where the QEMU program lies.
 * The functions share no state. Format detection reads at most the first 1024 bytes, and the KVM
 * probe opens the device and closes it again, so no descriptor outlives its call. Each path put
 * into a comma-separated option passes through the comma-doubling helper first.
 */
#include "vm/qemu_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"

namespace oak::vm {

std::string qemuOptionValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // "a,b.img" becomes "a,,b.img"; a single comma would end the file name and start an option
    // called "b.img".
    if (c == ',') out += ',';
  }
  return out;
}

std::string_view firmwareName(Firmware firmware) { return firmware == Firmware::Uefi ? "uefi" : "bios"; }
std::string_view busName(DiskBus bus) { return bus == DiskBus::Ide ? "ide" : "virtio"; }
std::string_view accelName(Accel accel) { return accel == Accel::Kvm ? "kvm" : "tcg"; }
std::string_view formatName(ImageFormat format) { return format == ImageFormat::Qcow2 ? "qcow2" : "raw"; }

std::vector<std::string> qemuArguments(const QemuSetup& setup) {
  std::vector<std::string> args;
  // Secure Boot picks its own machine, so the architecture's machine and CPU are then left out; an
  // architecture with an empty machine name adds nothing and QEMU's default applies.
  if (setup.secureBoot)
    // Only the q35 machine has SMM, without which the firmware does not enforce.
    args = {"-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"};
  else if (const auto& facts = recipe::factsOf(setup.guest); !facts.qemuMachine.empty())
    args = {"-machine", std::string(facts.qemuMachine), "-cpu", std::string(facts.qemuCpu)};
  if (setup.cpus > 1) args.insert(args.end(), {"-smp", std::to_string(setup.cpus)});
  args.insert(args.end(), {"-accel", std::string(accelName(setup.accel)),
                                "-m", std::to_string(setup.memoryMib),
                                "-nographic", "-no-reboot", "-snapshot"});
  // The order matters: QEMU numbers pflash drives as they come, so the code must be the first and
  // the variable store the second.
  if (setup.firmware == Firmware::Uefi) {
    args.insert(args.end(), {"-drive", "if=pflash,format=raw,readonly=on,file=" + qemuOptionValue(setup.ovmfCode),
                             "-drive", "if=pflash,format=raw,file=" + qemuOptionValue(setup.ovmfVars)});
  }
  args.insert(args.end(), {"-drive", fmt::format("file={},format={},if={}", qemuOptionValue(base::absolutePath(setup.image)),
                                                 formatName(setup.format), busName(setup.bus))});
  if (setup.sshPort) {
    args.insert(args.end(), {"-nic", fmt::format("user,model=virtio-net-pci,hostfwd=tcp:127.0.0.1:{}-:22", *setup.sshPort)});
  } else {
    // Without any -nic QEMU would add a default network card.
    args.insert(args.end(), {"-nic", "none"});
  }
  return args;
}

base::Result<ImageFormat> detectImageFormat(const std::string& path) {
  // Never waits on a FIFO (or a device that blocks on open): only what fstat then
  // shows to be a file or block device is read.
  base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(base::systemError("open", path, errno));
  const int fd = file.get();
  struct stat st{};
  unsigned char head[1024] = {};
  ssize_t got = 0;
  bool usable = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  if (usable) {
    while (got < static_cast<ssize_t>(sizeof head)) {
      // A read may return less than asked, so each round continues at offset got with the room
      // that is left; zero means the end of a short file.
      ssize_t n = ::pread(fd, head + got, sizeof head - static_cast<size_t>(got), got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
  }
  file.reset();
  if (got >= 4 && std::memcmp(head, "QFI\xfb", 4) == 0) return ImageFormat::Qcow2;
  // A protective or classic MBR ends its first sector with 55 AA; a GPT header
  // follows in the second sector.
  bool mbr = got >= 512 && head[510] == 0x55 && head[511] == 0xAA;
  // The eight signature bytes start at 512, so 520 bytes must have been read.
  bool gpt = got >= 520 && std::memcmp(head + 512, "EFI PART", 8) == 0;
  if (mbr || gpt) return ImageFormat::Raw;
  return base::failf("not a disk image: {}", path);
}

Accel resolveAccel(AccelChoice choice, const std::string& kvmDevice, recipe::Architecture guest) {
  // An explicit choice is taken as it is, without probing; only Auto goes on to the checks below.
  if (choice == AccelChoice::Kvm) return Accel::Kvm;
  if (choice == AccelChoice::Tcg) return Accel::Tcg;
  // KVM runs guests of the host's own architecture only.
  struct utsname host{};
  const std::string_view machine = recipe::factsOf(guest).machine;
  if (::uname(&host) != 0 || machine != host.machine) return Accel::Tcg;
  const base::Fd kvm(::open(kvmDevice.c_str(), O_RDWR | O_CLOEXEC));
  return kvm.valid() ? Accel::Kvm : Accel::Tcg;
}

base::Result<std::string> findQemu(recipe::Architecture guest) {
  const std::string_view program = recipe::factsOf(guest).qemuProgram;
  const std::string_view package = recipe::factsOf(guest).qemuPackage;
  auto path = base::findExecutable(std::string(program));
  if (!path) return base::failf("{} not found on PATH: install the package {}", program, package);
  return *path;
}

}  // namespace oak::vm
