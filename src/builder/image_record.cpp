#include "builder/image_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cache/key.h"

namespace oak::builder {

namespace {

// What says a file is still the one recorded: a rewrite, a boot that wrote into it
// or a replacement all change one of these; a change time cannot be set back.
base::Result<nlohmann::json> fileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  return nlohmann::json{{"path", path},
                        {"bytes", static_cast<std::int64_t>(st.st_size)},
                        {"inode", static_cast<std::uint64_t>(st.st_ino)},
                        {"ctime_ns", static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec},
                        {"mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec}};
}

}  // namespace

std::string imageRecordPath(const std::string& rawImage) { return rawImage + ".json"; }

base::Result<std::string> imageInputs(const recipe::Recipe& recipe, const target::BuildRecord& record,
                                      const cache::TreeState& tree) {
  OAK_TRY(recipe::checkOutputOptions(recipe.output));
  OAK_ASSIGN(const std::int64_t sizeBytes, recipe::imageSizeBytes(recipe.output));
  const recipe::BootMode mode = *recipe::parseBootMode(recipe.output.boot);
  OAK_ASSIGN(const disk::Layout layout, disk::planLayout(sizeBytes, mode));
  const nlohmann::json doc = {
      {"tool_version", std::string(cache::toolVersion())},
      {"tree", {{"key", tree.key}, {"entry", tree.entry}, {"finished", tree.finished}}},
      {"output",
       {{"formats", recipe.output.formats},
        {"size", recipe.output.size},
        {"size_bytes", sizeBytes},
        {"boot", recipe.output.boot},
        {"compress", recipe.output.compress},
        {"loopless", recipe.output.loopless},
        {"grow_root", recipe.output.growRoot.value_or(record.growRoot)}}},
      {"layout",
       {{"sectors", layout.sectors},
        {"root", {layout.rootFirst, layout.rootLast}},
        {"bios_partition", layout.biosPartition},
        {"esp_number", layout.espNumber},
        {"esp", {layout.espFirst, layout.espLast}}}},
      {"record", {{"kernel_args", record.kernelArgs}, {"kernel_version", record.kernelVersion.value_or("")},
                  {"kernel_version_known", record.kernelVersion.has_value()}}}};
  return doc.dump();
}

std::optional<std::vector<disk::ImageFile>> recordedImages(const std::string& rawImage, const std::string& inputs) {
  auto text = base::readFile(imageRecordPath(rawImage));
  if (!text) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(*text);
    if (doc.at("inputs").get<std::string>() != inputs) return std::nullopt;
    for (const auto& file : doc.at("files")) {
      auto now = fileStamp(file.at("path").get<std::string>());
      if (!now || *now != file) return std::nullopt;
    }
    if (doc.at("files").empty() || doc.at("files").front().at("path") != rawImage) return std::nullopt;
    std::vector<disk::ImageFile> images;
    for (const auto& image : doc.at("images")) {
      disk::ImageFile file{.format = image.at("format").get<std::string>(),
                           .path = image.at("path").get<std::string>(),
                           .bytes = image.at("bytes").get<std::int64_t>()};
      // Every image handed back was checked above.
      bool stamped = false;
      for (const auto& f : doc.at("files")) stamped = stamped || f.at("path") == file.path;
      if (!stamped) return std::nullopt;
      images.push_back(std::move(file));
    }
    return images;
  } catch (const nlohmann::json::exception&) {
    // A torn or foreign record says nothing about the image.
    return std::nullopt;
  }
}

base::Status writeImageRecord(const std::string& rawImage, const std::string& inputs,
                              const std::vector<disk::ImageFile>& images) {
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json listed = nlohmann::json::array();
  OAK_ASSIGN(auto raw, fileStamp(rawImage));
  files.push_back(std::move(raw));
  for (const auto& image : images) {
    listed.push_back({{"format", image.format}, {"path", image.path}, {"bytes", image.bytes}});
    if (image.path == rawImage) continue;
    OAK_ASSIGN(auto stamp, fileStamp(image.path));
    files.push_back(std::move(stamp));
  }
  const nlohmann::json doc = {{"inputs", inputs}, {"files", files}, {"images", listed}};
  const std::string path = imageRecordPath(rawImage);
  const std::string partial = path + ".part";
  OAK_TRY(base::writeFile(partial, doc.dump() + "\n", 0644));
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    return std::unexpected(base::systemError("rename", partial, err));
  }
  return {};
}

void forgetImageRecord(const std::string& rawImage) {
  ::unlink(imageRecordPath(rawImage).c_str());
  ::unlink((imageRecordPath(rawImage) + ".part").c_str());
}

}  // namespace oak::builder
