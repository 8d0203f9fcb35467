#pragma once
// The QEMU machine a boot check starts: image format detection, accelerator choice
// and the argument vector.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/architecture.h"

namespace oak::vm {

// `text` as the value of one QEMU option (-drive, --image-opts): there a comma
// separates options, and ",," stands for a comma in a path.
std::string qemuOptionValue(std::string_view text);


enum class Firmware { Bios, Uefi };
enum class DiskBus { Ide, Virtio };
enum class Accel { Kvm, Tcg };
enum class AccelChoice { Auto, Kvm, Tcg };
enum class ImageFormat { Raw, Qcow2 };

inline constexpr const char* kKvmDevice = "/dev/kvm";

std::string_view firmwareName(Firmware firmware);  // "bios", "uefi"
std::string_view busName(DiskBus bus);             // "ide", "virtio"
std::string_view accelName(Accel accel);           // "kvm", "tcg"
std::string_view formatName(ImageFormat format);   // "raw", "qcow2"

struct QemuSetup {
  std::string image{};  // made absolute, so qemu never reads it as a protocol or JSON name
  ImageFormat format = ImageFormat::Raw;
  DiskBus bus = DiskBus::Virtio;
  Firmware firmware = Firmware::Bios;
  int memoryMib = 1024;
  Accel accel = Accel::Tcg;
  std::optional<int> sshPort{};  // forwarded from 127.0.0.1; no network at all without it
  std::string ovmfCode{};        // Firmware::Uefi: the read-only code and
  std::string ovmfVars{};        // a private, writable copy of the variable store
  recipe::Architecture guest = recipe::Architecture::Amd64;  // its QEMU machine is the architecture's
  int cpus = 1;                  // -smp, left out for one
  // Firmware::Uefi with the enforcing Secure Boot code: SMM guards its variable store.
  bool secureBoot = false;
  std::string secureBootVars{};  // the store with the signing certificate enrolled; empty: the test key's
};

// The arguments after the program name: serial console on standard input and
// output, every disk write discarded (-snapshot), no reboot.
std::vector<std::string> qemuArguments(const QemuSetup& setup);

// qcow2 by its magic, raw when the file holds an MBR or GPT; anything else is
// "not a disk image: PATH".
base::Result<ImageFormat> detectImageFormat(const std::string& path);

// Auto means KVM when the device opens for reading and writing, TCG otherwise; for a
// guest of another architecture than the host's always TCG.
Accel resolveAccel(AccelChoice choice, const std::string& kvmDevice = kKvmDevice,
                   recipe::Architecture guest = recipe::Architecture::Amd64);

// The path of the guest's qemu-system program on PATH, or an error naming its package.
base::Result<std::string> findQemu(recipe::Architecture guest = recipe::Architecture::Amd64);

}  // namespace oak::vm
