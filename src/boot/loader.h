#pragma once
// The boot files of a disk image's root file system and its boot loaders.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/run_host.h"
#include "base/mount_namespace.h"
#include "base/work_layout.h"
#include "boot/secure_boot.h"
#include "recipe/architecture.h"
#include "recipe/output_options.h"

namespace oak::stage {
class TreeWriter;
}

namespace oak::boot {

// What starts the kernel: GRUB, or systemd-boot and a unified kernel image per kernel.
enum class Loader { Grub, Uki };

// How the image boots, as its plan decided: what the boot files are written from.
struct BootPlan {
  Loader loader = Loader::Grub;
  std::optional<SecureBootSigner> signer{};  // Secure Boot: signs systemd-boot and every UKI
  recipe::BootMode mode = recipe::BootMode::Hybrid;
  recipe::Architecture arch = recipe::Architecture::Amd64;
  std::string kernelArgs{};  // the recipe's kernel_args; empty for the default
  std::optional<std::string> kernelVersion{};  // the kernel stage's; when /boot shows none
  bool growRoot = false;    // the root partition (the disk's last) and ext4 grow on boot
  bool verity = false;      // the root is read-only and checked by dm-verity (uki only)
};

// One more fstab line of a recipe's layout: UUID=SOURCE WHERE FS OPTIONS 0 PASS.
struct MountEntry {
  std::string uuid;
  std::string where;  // "none" for swap
  std::string fs;
  std::string options;
  int pass = 0;
};

// The partition of a recipe's layout that grows into a larger disk on boot.
struct GrowPartition {
  std::string repartType;  // systemd-repart's Type= ("var", "root", ...)
  std::string name;        // the definition's file name part
};

// What the boot files and loaders are written for: the plan's boot part and where
// this image is being made.
struct BootTarget {
  BootPlan plan{};
  std::string root;         // the image's root file system: mounted, or the tree it is made from
  base::WorkLayout work;    // staged files go to its root before their privileged copy
  std::string loopDevice;   // the whole disk; empty when the image is built without one
  std::string imageFile;    // without a loop device: the image file GRUB for BIOS is written into
  // The private namespace `root` is mounted in (root is then its view() path): GRUB's
  // installers, which look up the mount of the boot directory, run inside it.
  const base::MountNamespace* mountNamespace = nullptr;
  std::string rootUuid;     // of the ext4 root file system
  std::string espUuid;      // of the EFI system partition ("ABCD-1234"); empty without one
  base::Output shown = base::Output::PassThrough;  // where the boot loader's installer shows its output
  // A recipe's layout: the root's and the ESP's options, the other partitions' lines
  // and the one that grows. Empty: the default layout's fstab.
  std::string rootOptions{};
  std::string espOptions{};
  std::vector<MountEntry> mounts{};
  std::optional<GrowPartition> grow{};
  base::PrivilegedSeam seam{};  // the run's: the boot files are written and GRUB installed through it
};

// /etc/fstab of the image the target describes.
std::string fstabText(const BootTarget& target);

// The kernel arguments when a recipe gives none: "rw" and the architecture's first
// serial port as the console ("rw console=ttyS0" on amd64).
std::string defaultKernelArgs(recipe::Architecture arch);

// The kernel command line: `kernelArgs` (default: defaultKernelArgs(arch)), led by
// root=UUID=<rootUuid> unless the arguments name a root= of their own.
std::string kernelCommandLine(std::string_view kernelArgs, std::string_view rootUuid,
                              recipe::Architecture arch = recipe::Architecture::Amd64);

// Writes fstab, inittab, rcS, cmdline.txt and grub.cfg (and, to grow the root, a
// systemd-repart definition, failing when the image has no systemd-repart) into `target.root` and
// installs GRUB for PC BIOS on the loop device when the mode asks for it. Fails
// when a requested boot loader could not be installed.
base::Status installBootFiles(const BootTarget& target, const base::Logger& logger);

// GRUB for PC BIOS without a device: boot.img's code into the MBR of `imagePath`,
// core.img (modules built in, finding the root by UUID) from `firstSector` on.
// `keepCore`, when given, is handed the core image's file before it is removed.
using CoreImageUse = std::function<base::Status(const std::string& coreImage)>;
base::Status writeBiosLoader(const std::string& imagePath, std::int64_t firstSector, std::int64_t maxSectors,
                             const std::string& rootUuid, const base::WorkLayout& work, const base::Logger& logger,
                             base::Output shown, const CoreImageUse& keepCore = {});

// Where the host's GRUB for PC BIOS has what grub-install copies to /boot/grub.
struct GrubSources {
  std::string moduleDir = "/usr/lib/grub/i386-pc";
  std::string localeDir = "/usr/share/locale";
  std::string font = "/usr/share/grub/unicode.pf2";
};

// What grub-install leaves in /boot/grub for PC BIOS besides the boot sectors, written
// with privilege into `image` (mode 0644, owned by root): the modules, their lists,
// efiemu, modinfo.sh, boot.img and `coreImage` as core.img in i386-pc, unicode.pf2 in
// fonts, each language's grub.mo as locale/LANG.mo, and an empty grubenv where none is.
base::Status installGrubFiles(const stage::TreeWriter& image, const std::string& coreImage,
                              const base::WorkLayout& work, const GrubSources& sources = {});

// Writes BOOTX64.EFI (GRUB for x86_64 UEFI, every module it needs built in) and the
// small grub.cfg beside it, which finds the root by UUID and loads its /boot/grub/grub.cfg.
// For arm64 BOOTAA64.EFI, built by the GRUB of `tree` (the image's root file system)
// in the sandbox: an amd64 host has no arm64 GRUB modules of its own.
// `sandbox` is the environment GRUB of the tree runs with.
base::Status makeEfiLoader(const base::PrivilegedSeam& seam, const std::string& dir, const std::string& rootUuid, const base::Logger& logger,
                           recipe::Architecture arch = recipe::Architecture::Amd64, const std::string& tree = {},
                           const base::SandboxEnvironment& sandbox = {});

// Installs the GRUB modules for `arch`'s UEFI into the tree when they are missing:
// the arm64 boot loader is built from the tree's own.
base::Status ensureTreeGrub(const stage::TreeWriter& tree, recipe::Architecture arch);

// The newest kernel version in `bootDir` that has its initial RAM disk beside it.
std::optional<std::string> newestKernelVersion(const std::string& bootDir);

}  // namespace oak::boot
