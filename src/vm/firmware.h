#pragma once
// UEFI firmware for a boot check: the packaged OVMF code, read-only, and a private
// writable copy of its variable store that goes away with its owner.

#include <string>

#include "base/error.h"
#include "base/temp_dir.h"
#include "recipe/architecture.h"

namespace oak::vm {

inline constexpr const char* kOvmfDir = "/usr/share/OVMF";

// Where a guest's UEFI firmware is packaged: OVMF for amd64, AAVMF for arm64.
struct FirmwareFiles {
  std::string dir;
  std::string code;     // file names in dir
  std::string vars;
  std::string package;  // that holds them
};
// The architecture's own, where its package puts them.
FirmwareFiles firmwareFiles(recipe::Architecture arch);
// The architecture's Secure Boot firmware: its enforcing code with `vars` (a path) as the
// variable store, or, when empty, the store with the packaged test key enrolled.
// Fails for an architecture without one.
base::Result<FirmwareFiles> secureBootFiles(recipe::Architecture arch, const std::string& vars);
// amd64's, looked for in `dir`.
FirmwareFiles ovmfFiles(const std::string& dir = kOvmfDir);

// Both firmware files are readable in `ovmfDir`, or an error naming the package.
base::Status checkUefiFirmware(const std::string& ovmfDir = kOvmfDir);
base::Status checkUefiFirmware(const FirmwareFiles& files);

class UefiFirmware {
 public:
  // Copies OVMF_VARS.fd from `ovmfDir` into a new private temporary directory;
  // a missing file is an error naming the package.
  static base::Result<UefiFirmware> prepare(const std::string& ovmfDir = kOvmfDir);
  // The same for any packaged firmware.
  static base::Result<UefiFirmware> prepare(const FirmwareFiles& files);

  const std::string& code() const { return code_; }
  const std::string& vars() const { return vars_; }

 private:
  UefiFirmware(base::TempDir dir, std::string code, std::string vars)
      : dir_(std::move(dir)), code_(std::move(code)), vars_(std::move(vars)) {}

  base::TempDir dir_;
  std::string code_;
  std::string vars_;
};

}  // namespace oak::vm
