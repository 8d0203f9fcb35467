// The formats the recipe asks for, each converted from the finished raw image.
#include <sys/stat.h>

#include <algorithm>

#include "base/paths.h"
#include "base/runner.h"
#include "disk/image.h"

namespace oak::disk {

namespace {

// Options per format: zstd for a compressed qcow2, the streamOptimized vmdk
// that VMware and cloud importers expect.
std::vector<std::string> formatOptions(const std::string& format, Compress compress) {
  if (format == "qcow2" && compress == Compress::Yes) return {"-c", "-o", "compression_type=zstd"};
  if (format == "vmdk") return {"-o", "subformat=streamOptimized"};
  return {};
}

std::int64_t fileBytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

base::Result<std::vector<ImageFile>> convertImages(const std::string& rawPath, const std::vector<std::string>& formats,
                                                   Compress compress, const base::Logger& logger) {
  std::vector<ImageFile> images;
  std::vector<std::string> done;
  const std::string stem = rawPath.substr(0, rawPath.size() - std::string_view(".img").size());
  for (const auto& format : formats) {
    if (std::find(done.begin(), done.end(), format) != done.end()) continue;
    done.push_back(format);
    if (format == "raw") {
      images.push_back({format, rawPath, fileBytes(rawPath)});
      continue;
    }
    const std::string out = stem + "." + format;
    logger.info("Converting image to {}: {}", format, out);
    std::vector<std::string> args{"convert", "-f", "raw", "-O", format};
    for (auto& o : formatOptions(format, compress)) args.push_back(std::move(o));
    args.insert(args.end(), {rawPath, out});
    OAK_TRY(base::runStep(base::cmd("qemu-img", std::move(args)),
                          fmt::format("failed to convert the image to {}", format)));
    images.push_back({format, out, fileBytes(out)});
  }
  return images;
}

std::string imageForOutput(const std::string& rawPath, const std::vector<ImageFile>& images,
                           std::string_view outputPath) {
  for (const auto& image : images) {
    if (image.format == "raw") continue;
    const std::string ext = "." + image.format;
    if (outputPath.size() > ext.size() && outputPath.ends_with(ext)) return image.path;
  }
  return rawPath;
}

}  // namespace oak::disk
