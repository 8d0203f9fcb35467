/*
 * Ties image files to the inputs they were made from through a JSON document that holds the input
 * text, a stamp for each file and the list of images. imageInputs makes the text, writeImageRecord
 * stores it with fresh stamps, and recordedImages takes the stamps again and accepts the record
 * only if text and stamps are all equal. recordDigests later adds hashes to the stored file
 * entries, so it needs a record already written. Nothing is held in memory between calls: the file
 * on disk is the only shared state.
 */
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
  // Both times become one nanosecond count, so 5 s and 7 ns gives 5000000007. The path is part of
  // the stamp, so equal stamps also mean the same path.
  return nlohmann::json{{"path", path},
                        {"bytes", static_cast<std::int64_t>(st.st_size)},
                        {"inode", static_cast<std::uint64_t>(st.st_ino)},
                        {"ctime_ns", static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec},
                        {"mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec}};
}

// A file entry of the record as its stamp alone, without what was added to it.
nlohmann::json stampOf(nlohmann::json file) {
  // A fresh stamp has no digest, so an entry that has one would never compare equal with it still
  // in place. The entry is taken by value: the caller's document keeps its digest.
  file.erase("sha256");
  return file;
}

base::Status writeRecord(const std::string& rawImage, const nlohmann::json& doc) {
  const std::string path = imageRecordPath(rawImage);
  // Written beside the record and then renamed over it, so a reader finds the old record or the
  // new one, never half of one.
  const std::string partial = path + ".part";
  OAK_TRY(base::writeFile(partial, doc.dump() + "\n", 0644));
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int err = errno;
    ::unlink(partial.c_str());
    return std::unexpected(base::systemError("rename", partial, err));
  }
  return {};
}

}  // namespace

std::string imageRecordPath(const std::string& rawImage) { return rawImage + ".json"; }

base::Result<std::string> imageInputs(const recipe::Recipe& recipe, const system::BuildRecord& record,
                                      const cache::TreeState& tree) {
  OAK_TRY(recipe::checkOutputOptions(recipe.output));
  OAK_ASSIGN(const std::int64_t sizeBytes, recipe::imageSizeBytes(recipe.output));
  // Dereferenced without a test, so the boot setting must be one that parses by this point.
  const recipe::BootMode mode = *recipe::parseBootMode(recipe.output.boot);
  // Planned here as well, so that a change in how partitions are laid out changes the text even
  // when the recipe stays the same.
  OAK_ASSIGN(const disk::Layout layout, disk::planLayout(sizeBytes, mode));
  // JSON objects are dumped with sorted keys, so equal inputs give equal text whatever the order
  // here; the order of the formats does count. Adding or renaming a field makes existing records
  // mismatch. The recipe's grow_root wins over the stages' value, and kernel_version_known tells a
  // missing version from an empty one.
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

std::optional<RecordedImages> recordedImages(const std::string& rawImage, const std::string& inputs) {
  auto text = base::readFile(imageRecordPath(rawImage));
  if (!text) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(*text);
    if (doc.at("inputs").get<std::string>() != inputs) return std::nullopt;
    RecordedImages recorded;
    for (const auto& file : doc.at("files")) {
      auto now = fileStamp(file.at("path").get<std::string>());
      // One missing or changed file rejects the whole record, not just its own entry.
      if (!now || *now != stampOf(file)) return std::nullopt;
      if (file.contains("sha256")) recorded.sha256[file.at("path").get<std::string>()] = file.at("sha256").get<std::string>();
    }
    // writeImageRecord puts the raw image first, so another path there means the record belongs to
    // another image. The empty test must come first, since front() on an empty array is undefined.
    if (doc.at("files").empty() || doc.at("files").front().at("path") != rawImage) return std::nullopt;
    for (const auto& image : doc.at("images")) {
      disk::ImageFile file{.format = image.at("format").get<std::string>(),
                           .path = image.at("path").get<std::string>(),
                           .bytes = image.at("bytes").get<std::int64_t>()};
      // Every image handed back was checked above.
      bool stamped = false;
      for (const auto& f : doc.at("files")) stamped = stamped || f.at("path") == file.path;
      if (!stamped) return std::nullopt;
      recorded.images.push_back(std::move(file));
    }
    return recorded;
  } catch (const nlohmann::json::exception&) {
    // A torn or foreign record says nothing about the image.
    return std::nullopt;
  }
}

base::Status writeImageRecord(const std::string& rawImage, const std::string& inputs,
                              const std::vector<disk::ImageFile>& images) {
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json listed = nlohmann::json::array();
  // The raw image is stamped even when it is not among the images. With a.img as raw and only
  // a.qcow2 listed, two files are stamped and one image is recorded. A stamp that fails returns
  // before anything is written.
  OAK_ASSIGN(auto raw, fileStamp(rawImage));
  files.push_back(std::move(raw));
  for (const auto& image : images) {
    listed.push_back({{"format", image.format}, {"path", image.path}, {"bytes", image.bytes}});
    // Already stamped above; a second entry would be a duplicate.
    if (image.path == rawImage) continue;
    OAK_ASSIGN(auto stamp, fileStamp(image.path));
    files.push_back(std::move(stamp));
  }
  return writeRecord(rawImage, {{"inputs", inputs}, {"files", files}, {"images", listed}});
}

std::string fileStampText(const std::string& path) {
  auto stamp = fileStamp(path);
  return stamp ? stamp->dump() : std::string();
}

base::Status recordDigests(const std::string& rawImage, const std::map<std::string, std::string>& sha256,
                           const std::map<std::string, std::string>& stampsAtStart) {
  OAK_ASSIGN(const std::string text, base::readFile(imageRecordPath(rawImage)));
  try {
    auto doc = nlohmann::json::parse(text);
    bool added = false;
    for (auto& file : doc.at("files")) {
      const auto digest = sha256.find(file.at("path").get<std::string>());
      // Files without a new digest, or with the same one already recorded, need no change.
      if (digest == sha256.end() || file.value("sha256", std::string()) == digest->second) continue;
      // A change time cannot be set back: a file stamped as recorded both now and when
      // its hashing began (the record's own time, unless told otherwise) is the one hashed.
      auto now = fileStamp(digest->first);
      // A file that changed since is passed over without an error, and the other files still get
      // their digests.
      if (!now || *now != stampOf(file)) continue;
      const auto started = stampsAtStart.find(digest->first);
      if (started != stampsAtStart.end() && started->second != now->dump()) continue;
      file["sha256"] = digest->second;
      added = true;
    }
    // With nothing new, the record on disk is not rewritten.
    if (!added) return {};
    return writeRecord(rawImage, doc);
  } catch (const nlohmann::json::exception& ex) {
    // Unlike in recordedImages, a record that cannot be parsed is an error here, not merely a
    // miss.
    return base::failf("{}: {}", imageRecordPath(rawImage), ex.what());
  }
}

// The partial file goes too, as a write cut off before its rename can leave one behind.
void forgetImageRecord(const std::string& rawImage) {
  ::unlink(imageRecordPath(rawImage).c_str());
  ::unlink((imageRecordPath(rawImage) + ".part").c_str());
}

}  // namespace oak::builder
