#pragma once
// systemd-boot and unified kernel images (kernel, initrd, command line and os-release in
// one EFI binary), made by the image's own ukify in the sandbox and, for Secure Boot,
// signed with sbsign on the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "boot/loader.h"
#include "stage/tree_writer.h"

namespace oak::boot {

// The packages whose programs make the images, and the files the build takes from them.
inline constexpr std::string_view kUkifyPackage = "systemd-ukify";
inline constexpr std::string_view kSystemdBootPackage = "systemd-boot-efi";

// A file for the EFI system partition: staged on the host, and its place there.
struct EspFile {
  std::string hostPath;
  std::string espPath;  // "EFI/Linux/oakrune-6.12.1-amd64.efi"
};

// Installs ukify and systemd-boot's EFI files into the tree when they are missing, marked
// as automatically installed, so that removeBootTools takes only what the build added.
base::Status installBootTools(const stage::TreeWriter& tree, recipe::Architecture arch);

// The vectors of one image, as the sandbox runs them (paths as the tree sees them).
std::vector<std::string> ukifyArguments(std::string_view kernelVersion, std::string_view cmdline,
                                        std::string_view output);

// The loader configuration: the newest image boots at once, and its command line
// cannot be edited at the menu.
std::string loaderConfig();

// For every kernel in /boot with its initrd: a UKI with `cmdline`, staged in `stageDir`
// with systemd-boot (as EFI/BOOT's default loader and EFI/systemd's), each signed when
// the plan has a signer (dated `epoch` when given). Fails when the tree has no kernel
// with an initrd.
// With Sign::Later the kernel images are left unsigned (systemd-boot is signed at once):
// their command line still holds the root hash's placeholder, and finishUkiFiles signs.
enum class Sign { Now, Later };
base::Result<std::vector<EspFile>> makeUkiFiles(const stage::TreeWriter& tree, const BootPlan& plan,
                                                std::string_view cmdline, const std::string& stageDir,
                                                std::optional<std::int64_t> epoch = std::nullopt,
                                                Sign sign = Sign::Now);

// Writes the root hash over each kernel image's placeholder, then signs it when the
// plan has a signer: the signature covers the hash.
base::Status finishUkiFiles(const BootPlan& plan, const std::vector<EspFile>& files, std::string_view rootHash,
                            std::optional<std::int64_t> epoch = std::nullopt);

// Purges what installBootTools added, once it served: when either tool is still marked
// automatic, apt-get autoremove takes every automatic package nothing needs (the tools
// and what they alone pulled in), and keeps one a package of the recipe depends on.
base::Status removeBootTools(const stage::TreeWriter& tree);

}  // namespace oak::boot
