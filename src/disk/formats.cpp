// The formats the recipe asks for, each converted from the finished raw image.
#include <sys/stat.h>

#include <algorithm>

#include "base/paths.h"
#include "base/runner.h"
#include "disk/image.h"

namespace oak::disk {

namespace {

// qemu-img's arguments per format: zstd for a compressed qcow2, the streamOptimized
// vmdk that VMware and cloud importers expect, and for vhd the fixed disk Azure
// takes, its size exactly the raw image's (force_size: no rounding to CHS geometry).
std::vector<std::string> convertArgs(const std::string& format, Compress compress) {
  if (format == "qcow2" && compress == Compress::Yes) return {"-O", "qcow2", "-c", "-o", "compression_type=zstd"};
  if (format == "vmdk") return {"-O", "vmdk", "-o", "subformat=streamOptimized"};
  if (format == "vhd") return {"-O", "vpc", "-o", "subformat=fixed,force_size=on"};
  return {"-O", format};
}

// The archive Google's image import takes: the raw image as disk.raw, in a gzip'd
// tar of GNU format whose sparse entry skips the image's holes.
base::Status writeGceArchive(const std::string& rawPath, const std::string& out, base::Output shown) {
  const size_t slash = rawPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : rawPath.substr(0, slash);
  const std::string name = rawPath.substr(slash + 1);
  OAK_TRY(base::runStep(base::cmd("tar", {"--create", "--format=gnu", "--sparse", "--gzip", "--numeric-owner",
                                          "--owner=0", "--group=0", "--transform=s|.*|disk.raw|", "--file", out,
                                          "--directory", dir, "--", name},
                                  shown),
                        "failed to convert the image to gce"));
  return {};
}

// Apparent size, not the blocks a sparse file occupies. A failed stat yields 0 instead of an
// error.
std::int64_t fileBytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

std::string formatPath(const std::string& rawPath, std::string_view format) {
  if (format == "raw") return rawPath;
  return rawPath.substr(0, rawPath.size() - std::string_view(".img").size()) + "." +
         std::string(recipe::formatExtension(format));
}

base::Result<std::vector<ImageFile>> convertImages(const std::string& rawPath, const std::vector<std::string>& formats,
                                                   Compress compress, const base::Logger& logger, base::Output shown) {
  std::vector<ImageFile> images;
  std::vector<std::string> done;
  for (const auto& format : formats) {
    if (std::find(done.begin(), done.end(), format) != done.end()) continue;
    done.push_back(format);
    if (format == "raw") {
      images.push_back({format, rawPath, fileBytes(rawPath)});
      continue;
    }
    const std::string out = formatPath(rawPath, format);
    logger.info("Converting image to {}: {}", format, out);
    if (format == "gce") {
      OAK_TRY(writeGceArchive(rawPath, out, shown));
      images.push_back({format, out, fileBytes(out)});
      continue;
    }
    std::vector<std::string> args{"convert", "-f", "raw"};
    for (auto& o : convertArgs(format, compress)) args.push_back(std::move(o));
    args.insert(args.end(), {rawPath, out});
    OAK_TRY(base::runStep(base::cmd("qemu-img", std::move(args), shown),
                          fmt::format("failed to convert the image to {}", format)));
    images.push_back({format, out, fileBytes(out)});
  }
  return images;
}

std::string imageForOutput(const std::string& rawPath, const std::vector<ImageFile>& images,
                           std::string_view outputPath) {
  for (const auto& image : images) {
    if (image.format == "raw") continue;
    const std::string ext = "." + std::string(recipe::formatExtension(image.format));
    if (outputPath.size() > ext.size() && outputPath.ends_with(ext)) return image.path;
  }
  return rawPath;
}

}  // namespace oak::disk
