/*
 * Makes sure both OVMF files can be read, then pairs the code image, used where it lies, with a
 * copied variable store that the guest may change.
 */
#include "vm/firmware.h"

#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"

namespace oak::vm {

base::Status checkUefiFirmware(const std::string& ovmfDir) {
  for (const char* name : {"OVMF_CODE.fd", "OVMF_VARS.fd"}) {
    const std::string file = base::joinPath(ovmfDir, name);
    if (::access(file.c_str(), R_OK) != 0)
      return base::failf("UEFI firmware {} not found: install the package {}", file, kOvmfPackage);
  }
  return {};
}

base::Result<UefiFirmware> UefiFirmware::prepare(const std::string& ovmfDir) {
  OAK_TRY(checkUefiFirmware(ovmfDir));
  const std::string code = base::joinPath(ovmfDir, "OVMF_CODE.fd");
  const std::string vars = base::joinPath(ovmfDir, "OVMF_VARS.fd");

  OAK_ASSIGN(base::TempDir dir, base::TempDir::create("oakrune-boot"));
  OAK_ASSIGN(std::string store, base::readFile(vars));
  const std::string copy = base::joinPath(dir.path(), "OVMF_VARS.fd");
  OAK_TRY_WRAP(base::writeFile(copy, store, 0600), "failed to copy the UEFI variable store");
  // The directory moves into the result, which keeps the copy alive. Where a step above fails, dir
  // is destroyed on return instead.
  return UefiFirmware(std::move(dir), code, copy);
}

}  // namespace oak::vm
