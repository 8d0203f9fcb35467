#include "vm/image_check.h"

#include <nlohmann/json.hpp>

#include "base/paths.h"

namespace oak::vm {

namespace {

constexpr std::string_view kAdvice = "oakrune boot starts only self-contained images; run qemu-img convert first";

std::string textOf(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Command imageInfoCommand(const std::string& image, ImageFormat format) {
  // qemu-img info opens no backing file and does no I/O on a data file; read-only=on
  // and the "file" driver say it outright, so nothing is written and the path is never
  // read as a protocol or a JSON description.
  return base::cmd(kImageTool,
                   {"info", "--output=json", "--force-share", "--image-opts",
                    fmt::format("driver={},read-only=on,file.driver=file,file.filename={}", formatName(format),
                                qemuOptionValue(base::absolutePath(image)))},
                   base::Output::CaptureCombined);
}

base::Status checkSelfContained(const std::string& image, std::string_view infoJson) {
  // The document starts at its first line "{"; a warning qemu-img printed before it is not part of it.
  const size_t start = infoJson.starts_with('{') ? 0 : infoJson.find("\n{");
  if (start == std::string_view::npos) return base::failf("{}: qemu-img info gave no description", image);
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(infoJson.substr(start));
  } catch (const nlohmann::json::exception& ex) {
    return base::failf("{}: unreadable description from qemu-img info: {}", image, ex.what());
  }
  if (!info.is_object()) return base::failf("{}: qemu-img info gave no description", image);

  std::string backing = textOf(info, "full-backing-filename");
  if (backing.empty()) backing = textOf(info, "backing-filename");
  if (!backing.empty()) return base::failf("{} has a backing file ({}): {}", image, backing, kAdvice);

  const auto specific = info.find("format-specific");
  if (specific == info.end() || !specific->is_object()) return {};
  const auto data = specific->find("data");
  if (data == specific->end() || !data->is_object()) return {};
  if (const std::string dataFile = textOf(*data, "data-file"); !dataFile.empty())
    return base::failf("{} has an external data file ({}): {}", image, dataFile, kAdvice);
  // A vmdk names its extents; a monolithic one has the image itself as its only extent.
  if (const auto extents = data->find("extents"); extents != data->end() && extents->is_array()) {
    const std::string self = textOf(info, "filename");
    for (const auto& extent : *extents) {
      const std::string name = extent.is_object() ? textOf(extent, "filename") : std::string();
      if (name != self) return base::failf("{} has an extent outside the file ({}): {}", image, name, kAdvice);
    }
  }
  return {};
}

base::Status requireSelfContained(const std::string& image, ImageFormat format) {
  if (format == ImageFormat::Raw) return {};
  if (!base::findExecutable(kImageTool))
    return base::failf("{} not found on PATH: install the package {}", kImageTool, kImagePackage);
  OAK_ASSIGN(const std::string answer,
             base::runStep(imageInfoCommand(image, format), fmt::format("failed to inspect {}", image)));
  return checkSelfContained(image, answer);
}

}  // namespace oak::vm
