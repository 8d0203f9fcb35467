#include "recipe/architecture.h"

#include <fmt/format.h>

namespace oak::recipe {

namespace {

constexpr ArchitectureFacts kAmd64{.name = "amd64",
                                   .machine = "x86_64",
                                   .interpreter = "qemu-x86_64",
                                   .kernelPackage = "linux-image-amd64",
                                   .serialConsole = "ttyS0",
                                   .grubEfiTarget = "x86_64-efi",
                                   .grubEfiPackage = "grub-efi-amd64-bin",
                                   .efiLoader = "BOOTX64.EFI"};
constexpr ArchitectureFacts kArm64{.name = "arm64",
                                   .machine = "aarch64",
                                   .interpreter = "qemu-aarch64",
                                   .kernelPackage = "linux-image-arm64",
                                   .serialConsole = "ttyAMA0",
                                   .grubEfiTarget = "arm64-efi",
                                   .grubEfiPackage = "grub-efi-arm64-bin",
                                   .efiLoader = "BOOTAA64.EFI"};

}  // namespace

const ArchitectureFacts& factsOf(Architecture arch) { return arch == Architecture::Arm64 ? kArm64 : kAmd64; }

std::optional<Architecture> parseArchitecture(std::string_view text) {
  if (text.empty() || text == "amd64") return Architecture::Amd64;
  if (text == "arm64") return Architecture::Arm64;
  return std::nullopt;
}

Architecture architectureOf(const Recipe& recipe) {
  return parseArchitecture(recipe.architecture).value_or(Architecture::Amd64);
}

std::optional<BootMode> bootModeFor(const Recipe& recipe) {
  if (architectureOf(recipe) != Architecture::Arm64) return parseBootMode(recipe.output.boot);
  // There is no PC BIOS on arm64.
  if (recipe.output.boot.empty() || recipe.output.boot == "uefi") return BootMode::Uefi;
  return std::nullopt;
}

std::vector<std::string> checkArchitecture(const Recipe& recipe) {
  if (!parseArchitecture(recipe.architecture))
    return {fmt::format("architecture: unknown value \"{}\" (use amd64 or arm64)", recipe.architecture)};
  if (parseBootMode(recipe.output.boot) && !bootModeFor(recipe))
    return {fmt::format("output.boot: \"{}\" cannot boot {}: its images boot with UEFI only (use uefi)",
                        recipe.output.boot, recipe.architecture)};
  return {};
}

}  // namespace oak::recipe
