/*
 * Picks the UEFI code and variable store for a guest and gives each boot a store of its own to
 * write to. A FirmwareFiles value passes through checkUefiFirmware into UefiFirmware::prepare,
 * which copies the store into a temporary directory and leaves the code file where it is
 * installed. The returned object owns that directory, so it must outlive the guest using its
 * paths.
 */
#include "vm/firmware.h"

#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"

namespace oak::vm {

FirmwareFiles firmwareFiles(recipe::Architecture arch) {
  const auto& facts = recipe::factsOf(arch);
  return {std::string(facts.firmwareDir), std::string(facts.firmwareCode), std::string(facts.firmwareVars),
          std::string(facts.firmwarePackage)};
}
base::Result<FirmwareFiles> secureBootFiles(recipe::Architecture arch, const std::string& vars) {
  const auto& facts = recipe::factsOf(arch);
  if (facts.secureBootCode.empty()) return base::failf("--secure-boot: no Secure Boot firmware is known for {}", facts.name);
  const std::string dir(facts.firmwareDir);
  // The dir stays empty because code and vars are full paths here: a caller's own store may lie
  // outside the firmware directory.
  return FirmwareFiles{.dir = "",
                       .code = base::joinPath(dir, facts.secureBootCode),
                       .vars = vars.empty() ? base::joinPath(dir, facts.secureBootTestVars) : base::absolutePath(vars),
                       .package = std::string(facts.firmwarePackage)};
}

FirmwareFiles ovmfFiles(const std::string& dir) {
  FirmwareFiles files = firmwareFiles(recipe::Architecture::Amd64);
  files.dir = dir;
  return files;
}

base::Status checkUefiFirmware(const FirmwareFiles& files) {
  for (const std::string* name : {&files.code, &files.vars}) {
    const std::string file = base::joinPath(files.dir, *name);
    if (::access(file.c_str(), R_OK) != 0)
      return base::failf("UEFI firmware {} not found: install the package {}", file, files.package);
  }
  return {};
}

base::Status checkUefiFirmware(const std::string& ovmfDir) { return checkUefiFirmware(ovmfFiles(ovmfDir)); }

base::Result<UefiFirmware> UefiFirmware::prepare(const FirmwareFiles& files) {
  // Checked before the directory is created, so a missing file yields the message naming the
  // package.
  OAK_TRY(checkUefiFirmware(files));
  const std::string code = base::joinPath(files.dir, files.code);
  const std::string vars = base::joinPath(files.dir, files.vars);

  OAK_ASSIGN(base::TempDir dir, base::TempDir::create("oakrune-boot"));
  OAK_ASSIGN(std::string store, base::readFile(vars));
  // vars may be a full path, as from secureBootFiles, so only its last part names the copy:
  // /keys/my.fd becomes my.fd.
  const std::string copy = base::joinPath(dir.path(), base::baseName(files.vars));
  OAK_TRY_WRAP(base::writeFile(copy, store, 0600), "failed to copy the UEFI variable store");
  return UefiFirmware(std::move(dir), code, copy);
}

base::Result<UefiFirmware> UefiFirmware::prepare(const std::string& ovmfDir) { return prepare(ovmfFiles(ovmfDir)); }

}  // namespace oak::vm
