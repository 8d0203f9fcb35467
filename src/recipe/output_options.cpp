/*
 * Turns the text of a recipe's output section into checked values by comparing it, case and all,
 * with fixed words and by leaving the size to parseSize.
 */
#include "recipe/output_options.h"

#include <algorithm>
#include <array>

#include "recipe/size.h"

namespace oak::recipe {

namespace {

constexpr std::array<std::string_view, 7> kImageFormats = {"raw", "qcow2", "vmdk", "vdi", "vhdx", "vhd", "gce"};

}  // namespace

std::span<const std::string_view> imageFormats() { return kImageFormats; }

std::string imageFormatList() {
  std::string text;
  for (const auto format : kImageFormats) {
    if (!text.empty()) text += ", ";
    text += format;
  }
  return text;
}

bool isImageFormat(std::string_view format) {
  return std::find(kImageFormats.begin(), kImageFormats.end(), format) != kImageFormats.end();
}

// Other formats come back as the caller's own view, so the result lives only as long as that text,
// and an unknown name passes through unchanged.
std::string_view formatExtension(std::string_view format) {
  if (format == "raw") return "img";
  if (format == "gce") return "tar.gz";
  return format;
}

std::optional<BootMode> parseBootMode(std::string_view boot) {
  if (boot.empty() || boot == "hybrid") return BootMode::Hybrid;
  if (boot == "bios") return BootMode::Bios;
  if (boot == "uefi" || boot == "uki") return BootMode::Uefi;
  return std::nullopt;
}

// Tests the raw text because parseBootMode folds uki into Uefi and loses the difference.
bool bootsUki(const OutputConfig& output) { return output.boot == "uki"; }

base::Result<std::int64_t> imageSizeBytes(const OutputConfig& output) {
  const std::string_view text = output.size.empty() ? kDefaultImageSize : std::string_view(output.size);
  auto bytes = parseSize(text);
  if (!bytes) return base::failWrap(bytes.error(), fmt::format("invalid output size \"{}\"", text));
  return *bytes;
}

}  // namespace oak::recipe
