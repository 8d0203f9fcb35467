#pragma once
// The architecture an image is built for, and what follows from it: the base image's
// platform, the emulator its programs need on another host, the kernel package, the
// serial console, the UEFI boot loader, and the QEMU machine and firmware that boot it.
// Every difference between architectures is a fact here: code asks, never compares.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recipe/output_options.h"
#include "recipe/recipe.h"

namespace oak::recipe {

enum class Architecture { Amd64, Arm64 };

struct ArchitectureFacts {
  std::string_view name;            // Debian's name, also the container platform's: "amd64", "arm64"
  std::string_view machine;         // what uname -m prints on it: "x86_64", "aarch64"
  std::string_view interpreter;     // the qemu-user entry in binfmt_misc: "qemu-aarch64"
  std::string_view kernelPackage;   // the kernel stage's default
  std::string_view serialConsole;   // the first serial port's device name
  std::string_view grubEfiTarget;   // grub-mkimage -O
  std::string_view grubEfiPackage;  // the GRUB modules for that target
  std::string_view efiLoader;       // the removable-media file name in EFI/BOOT
  std::span<const char* const> efiModules;  // built into that loader: the root has none to load
  std::string_view efiArch;         // systemd's name of the UEFI architecture: "x64", "aa64"
  bool efiLoaderFromTree = false;   // built by the tree's GRUB: the host has no modules for it
  bool biosBoot = false;            // a PC BIOS exists to boot from
  bool slowConsole = false;         // booted emulated: the serial console's device appears late
  std::string_view qemuProgram;     // the qemu-system program that runs it
  std::string_view qemuPackage;     // and its package
  std::string_view qemuMachine;     // -machine, -cpu; empty: QEMU's default PC
  std::string_view qemuCpu;
  int bootCpus = 1;                 // -smp for a boot check: TCG runs one thread per CPU
  std::string_view firmwareDir;     // the packaged UEFI firmware: code and variable store
  std::string_view firmwareCode;
  std::string_view firmwareVars;
  std::string_view firmwarePackage;
  // Secure Boot: the firmware code that enforces it (in firmwareDir; empty: not
  // supported) and the variable store with the packaged test key enrolled.
  std::string_view secureBootCode;
  std::string_view secureBootTestVars;
  // GPT partition types the booted system recognises its root (and the root's
  // verity data) by.
  std::string_view rootTypeGuid;
  std::string_view rootVerityTypeGuid;
};

// Every architecture, in the order of the enum.
std::span<const Architecture> architectures();

const ArchitectureFacts& factsOf(Architecture arch);

// "" (the default) and "amd64", "arm64"; nullopt for anything else.
std::optional<Architecture> parseArchitecture(std::string_view text);

// The recipe's architecture; amd64 when it names none (or one validate refuses).
Architecture architectureOf(const Recipe& recipe);

// How the image boots: output.boot, except that arm64 boots with UEFI only, so its
// default is uefi. nullopt for an unknown value or one the architecture cannot boot.
std::optional<BootMode> bootModeFor(const Recipe& recipe);

// The problems of the architecture field and of its pairing with output.boot, each
// one line; empty when both are fine.
std::vector<std::string> checkArchitecture(const Recipe& recipe);

}  // namespace oak::recipe
