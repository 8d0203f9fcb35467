/*
 * Keeps the facts of each architecture in constant tables and answers questions from them.
 * parseArchitecture turns a recipe's text into the enum, factsOf turns the enum into its table,
 * and bootModeFor reads biosBoot there to decide which boot modes are allowed. architectureOf
 * falls back to amd64 on unknown text, so checkArchitecture is what reports such text.
 */
#include "recipe/architecture.h"

#include <fmt/format.h>

namespace oak::recipe {

namespace {

// A command or file system that the boot configuration relies on has to be named here. part_gpt,
// ext2 and fat let GRUB read the disk, and search_fs_uuid finds a file system by its UUID.
constexpr const char* kAmd64EfiModules[] = {"part_gpt", "ext2",   "fat",  "search", "search_fs_uuid", "normal",
                                            "linux",    "configfile", "serial", "terminal", "echo", "test", "gzio",
                                            "all_video"};
// The arm64 GRUB has no serial or terminal module: the firmware mirrors its console.
constexpr const char* kArm64EfiModules[] = {"part_gpt", "ext2", "fat", "search", "search_fs_uuid", "normal",
                                            "linux", "configfile", "echo", "test", "gzio", "all_video"};

// parseArchitecture searches this list and architectures() hands it out, so an enum value left out
// here can be neither parsed nor listed.
constexpr Architecture kArchitectures[] = {Architecture::Amd64, Architecture::Arm64};

// Designated initializers must follow the order of the struct's fields, and a field left out
// silently takes its default.
constexpr ArchitectureFacts kAmd64{.name = "amd64",
                                   .machine = "x86_64",
                                   .interpreter = "qemu-x86_64",
                                   .kernelPackage = "linux-image-amd64",
                                   .serialConsole = "ttyS0",
                                   .grubEfiTarget = "x86_64-efi",
                                   .grubEfiPackage = "grub-efi-amd64-bin",
                                   .efiLoader = "BOOTX64.EFI",
                                   .efiModules = kAmd64EfiModules,
                                   .efiArch = "x64",
                                   .efiLoaderFromTree = false,
                                   .biosBoot = true,
                                   .slowConsole = false,
                                   .qemuProgram = "qemu-system-x86_64",
                                   .qemuPackage = "qemu-system-x86",
                                   .qemuMachine = "",
                                   .qemuCpu = "",
                                   .bootCpus = 1,
                                   .firmwareDir = "/usr/share/OVMF",
                                   .firmwareCode = "OVMF_CODE.fd",
                                   .firmwareVars = "OVMF_VARS.fd",
                                   .firmwarePackage = "ovmf",
                                   .secureBootCode = "OVMF_CODE_4M.secboot.fd",
                                   .secureBootTestVars = "OVMF_VARS_4M.snakeoil.fd",
                                   .rootTypeGuid = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709",
                                   .rootVerityTypeGuid = "2c7357ed-ebd2-46d9-aec1-23d437ec2bf5"};
// With biosBoot false, bootModeFor takes its UEFI branch and checkArchitecture can refuse a boot
// mode.
constexpr ArchitectureFacts kArm64{.name = "arm64",
                                   .machine = "aarch64",
                                   .interpreter = "qemu-aarch64",
                                   .kernelPackage = "linux-image-arm64",
                                   .serialConsole = "ttyAMA0",
                                   .grubEfiTarget = "arm64-efi",
                                   .grubEfiPackage = "grub-efi-arm64-bin",
                                   .efiLoader = "BOOTAA64.EFI",
                                   .efiModules = kArm64EfiModules,
                                   .efiArch = "aa64",
                                   .efiLoaderFromTree = true,
                                   .biosBoot = false,
                                   .slowConsole = true,
                                   .qemuProgram = "qemu-system-aarch64",
                                   .qemuPackage = "qemu-system-arm",
                                   .qemuMachine = "virt",
                                   .qemuCpu = "max",
                                   .bootCpus = 4,
                                   .firmwareDir = "/usr/share/AAVMF",
                                   .firmwareCode = "AAVMF_CODE.fd",
                                   .firmwareVars = "AAVMF_VARS.fd",
                                   .firmwarePackage = "qemu-efi-aarch64",
                                   .secureBootCode = "",
                                   .secureBootTestVars = "",
                                   .rootTypeGuid = "b921b045-1df0-41c3-af44-4c6f280d3fae",
                                   .rootVerityTypeGuid = "df3300ce-d69f-4c92-978c-9bfb0f38d820"};

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it. A value other than
// Arm64 gets the amd64 facts, so a third architecture needs its own case here.
const ArchitectureFacts& factsOf(Architecture arch) { return arch == Architecture::Arm64 ? kArm64 : kAmd64; }

std::span<const Architecture> architectures() { return kArchitectures; }

// The match is exact: "arm64" is found, while "ARM64" and the machine name "aarch64" give nullopt.
std::optional<Architecture> parseArchitecture(std::string_view text) {
  if (text.empty()) return Architecture::Amd64;
  for (Architecture arch : kArchitectures)
    if (factsOf(arch).name == text) return arch;
  return std::nullopt;
}

// Empty and unknown text both end as amd64; a caller that must tell them apart has to ask
// parseArchitecture.
Architecture architectureOf(const Recipe& recipe) {
  return parseArchitecture(recipe.architecture).value_or(Architecture::Amd64);
}

std::optional<BootMode> bootModeFor(const Recipe& recipe) {
  if (factsOf(architectureOf(recipe)).biosBoot) return parseBootMode(recipe.output.boot);
  // Without a PC BIOS only UEFI boots it.
  if (recipe.output.boot.empty() || recipe.output.boot == "uefi" || bootsUki(recipe.output)) return BootMode::Uefi;
  // Reached even for a value parseBootMode knows, which is how checkArchitecture tells an
  // unsuitable mode from an unknown one.
  return std::nullopt;
}

std::vector<std::string> checkArchitecture(const Recipe& recipe) {
  // An unknown name is reported alone: architectureOf would take it for amd64, and the boot check
  // below would then judge the wrong architecture.
  if (!parseArchitecture(recipe.architecture))
    return {fmt::format("architecture: unknown value \"{}\" (use amd64 or arm64)", recipe.architecture)};
  // A boot value that parseBootMode does not know adds no problem here. On amd64 both calls give
  // the same answer, so the message arises for arm64 only.
  if (parseBootMode(recipe.output.boot) && !bootModeFor(recipe))
    return {fmt::format("output.boot: \"{}\" cannot boot {}: its images boot with UEFI only (use uefi)",
                        recipe.output.boot, recipe.architecture)};
  return {};
}

}  // namespace oak::recipe
