#pragma once
// The allowed values of a recipe's output section, checked before anything is built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "recipe/recipe.h"

namespace oak::recipe {

inline constexpr std::string_view kDefaultImageSize = "5G";

// Which firmware the image boots with: both (the default), PC BIOS or UEFI.
enum class BootMode { Hybrid, Bios, Uefi };

// Every output format the tool writes, in the order the messages list them:
// raw, qcow2, vmdk, vdi, vhdx, vhd, gce.
std::span<const std::string_view> imageFormats();
// The same as one line, as messages, the help, the manual page and the package
// description list them: "raw, qcow2, vmdk, vdi, vhdx, vhd, gce".
std::string imageFormatList();
bool isImageFormat(std::string_view format);
// The file name ending of a format's file: its name, "img" for raw, "tar.gz" for gce.
std::string_view formatExtension(std::string_view format);
// "" and "hybrid", "bios", "uefi"; "uki" boots with UEFI too; nullopt for anything else.
std::optional<BootMode> parseBootMode(std::string_view boot);
// output.boot is "uki": systemd-boot and a unified kernel image per kernel, no GRUB.
bool bootsUki(const OutputConfig& output);
// output.size in bytes (the default when empty).
base::Result<std::int64_t> imageSizeBytes(const OutputConfig& output);

}  // namespace oak::recipe
