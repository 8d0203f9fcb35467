#include "recipe/output_options.h"

#include <algorithm>
#include <array>

#include "recipe/size.h"

namespace oak::recipe {

namespace {

constexpr std::array<std::string_view, 7> kImageFormats = {"raw", "qcow2", "vmdk", "vdi", "vhdx", "vhd", "gce"};
constexpr std::int64_t kMiB = 1048576;

}  // namespace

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

std::string_view formatExtension(std::string_view format) {
  if (format == "raw") return "img";
  if (format == "gce") return "tar.gz";
  return format;
}

std::optional<BootMode> parseBootMode(std::string_view boot) {
  if (boot.empty() || boot == "hybrid") return BootMode::Hybrid;
  if (boot == "bios") return BootMode::Bios;
  if (boot == "uefi") return BootMode::Uefi;
  return std::nullopt;
}

base::Result<std::int64_t> imageSizeBytes(const OutputConfig& output) {
  const std::string_view text = output.size.empty() ? kDefaultImageSize : std::string_view(output.size);
  auto bytes = parseSize(text);
  if (!bytes) return base::failWrap(bytes.error(), fmt::format("invalid output size \"{}\"", text));
  return *bytes;
}

base::Status checkOutputOptions(const OutputConfig& output) {
  for (const auto& format : output.formats)
    if (!isImageFormat(format))
      return base::failf("unsupported output format \"{}\" (use {})", format, imageFormatList());
  if (!parseBootMode(output.boot))
    return base::failf("unsupported output boot \"{}\" (use hybrid, bios or uefi)", output.boot);
  OAK_ASSIGN(const std::int64_t bytes, imageSizeBytes(output));
  // Azure takes only fixed disks of whole MiB; qemu-img would round the raw size.
  if (bytes % kMiB != 0 && std::find(output.formats.begin(), output.formats.end(), "vhd") != output.formats.end())
    return base::failf("output size {} is not a whole number of MiB, which vhd needs", output.size);
  return {};
}

}  // namespace oak::recipe
