/*
 * Decides whether a disk image already made can serve again, from a JSON receipt beside it or from
 * a copy in a kept directory. writeImageReceipt() records the inputs and a stat stamp of each
 * file, recordDigests() adds SHA-256 digests later, and receiptImages() accepts the files only
 * while inputs and stamps still match. Keeping runs in two halves, copyForKeeping() and then
 * finishKeeping(), which needs the digests to be in the receipt by then. copyKeptImage() goes the
 * other way and writes a new receipt for the copies it puts beside the image.
 */
#include "builder/image_receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/temp_dir.h"
#include "cache/kept_file.h"
#include "cache/key.h"

namespace oak::builder {

namespace {

// What says a file is still the one recorded: a rewrite, a boot that wrote into it
// or a replacement all change one of these; a change time cannot be set back.
nlohmann::json stampFrom(const std::string& path, const struct stat& st) {
  // Seconds and nanoseconds are joined into one integer, so 5 s and 7 ns give 5000000007. The path
  // is part of the stamp, so the same file under another name doesn't match.
  return nlohmann::json{{"path", path},
                        {"bytes", static_cast<std::int64_t>(st.st_size)},
                        {"inode", static_cast<std::uint64_t>(st.st_ino)},
                        {"ctime_ns", static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec},
                        {"mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec}};
}

base::Result<nlohmann::json> fileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  return stampFrom(path, st);
}

// A file entry of the receipt as its stamp alone, without what was added to it.
nlohmann::json stampOf(nlohmann::json file) {
  // The argument is a copy, so the receipt's entry keeps its digest. A fresh stamp has no digest,
  // and the two would never compare equal with it left in.
  file.erase("sha256");
  return file;
}

base::Status writeReceipt(const std::string& rawImage, const nlohmann::json& doc) {
  const std::string path = imageReceiptPath(rawImage);
  // The partial file lies in the receipt's own directory, so the rename replaces the receipt in
  // one step and a reader finds the old text or the new one, not a part of either.
  const std::string partial = path + ".part";
  OAK_TRY(base::writeFile(partial, doc.dump() + "\n", 0644));
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno before the error is built.
    const int err = errno;
    ::unlink(partial.c_str());
    return std::unexpected(base::systemError("rename", partial, err));
  }
  return {};
}

}  // namespace

std::string imageReceiptPath(const std::string& rawImage) { return rawImage + ".json"; }

std::string imageInputs(const disk::ImagePlan& plan, const cache::TreeState& tree) {
  // The result is compared as text, which works because nlohmann's default objects keep their keys
  // sorted: equal inputs dump to equal strings. The plan is parsed so that it nests as an object
  // instead of an escaped string.
  const nlohmann::json doc = {{"tool_version", std::string(cache::toolVersion())},
                              {"tree", {{"key", tree.key}, {"entry", tree.entry}, {"finished", tree.finished}}},
                              {"plan", nlohmann::json::parse(disk::planJson(plan))}};
  return doc.dump();
}

// Nothing returned means the image has to come from elsewhere; the reason isn't told. A missing
// receipt, other inputs and a changed file all end the same way.
std::optional<ReceiptImages> receiptImages(const std::string& rawImage, const std::string& inputs) {
  auto text = base::readFile(imageReceiptPath(rawImage));
  if (!text) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(*text);
    if (doc.at("inputs").get<std::string>() != inputs) return std::nullopt;
    ReceiptImages recorded;
    for (const auto& file : doc.at("files")) {
      auto now = fileStamp(file.at("path").get<std::string>());
      // One changed or missing file voids the whole receipt. The comparison is by value, so a size
      // parsed back as unsigned still equals the signed one in the fresh stamp.
      if (!now || *now != stampOf(file)) return std::nullopt;
      if (file.contains("sha256")) recorded.sha256[file.at("path").get<std::string>()] = file.at("sha256").get<std::string>();
    }
    // writeImageReceipt() and copyKeptImage() both put the raw image first, so a list that is
    // empty or starts with another path doesn't describe this image.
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
    // A torn or foreign receipt says nothing about the image.
    return std::nullopt;
  }
}

base::Status writeImageReceipt(const std::string& rawImage, const std::string& inputs,
                              const std::vector<disk::ImageFile>& images) {
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json listed = nlohmann::json::array();
  // The raw image is stamped even when it isn't among the requested formats, since the receipt is
  // named after it and receiptImages() expects it first.
  OAK_ASSIGN(auto raw, fileStamp(rawImage));
  files.push_back(std::move(raw));
  for (const auto& image : images) {
    listed.push_back({{"format", image.format}, {"path", image.path}, {"bytes", image.bytes}});
    // Already stamped above. For demo.img and demo.qcow2, both requested, "files" and "images"
    // each get two entries; with only demo.qcow2 requested, "images" gets one and "files" still
    // two.
    if (image.path == rawImage) continue;
    OAK_ASSIGN(auto stamp, fileStamp(image.path));
    files.push_back(std::move(stamp));
  }
  return writeReceipt(rawImage, {{"inputs", inputs}, {"files", files}, {"images", listed}});
}

std::string fileStampText(const std::string& path) {
  // The same text form recordDigests() compares its stampsAtStart with. A file that can't be read
  // by stat gives an empty text, which equals no stamp, so its digest would not be recorded.
  auto stamp = fileStamp(path);
  return stamp ? stamp->dump() : std::string();
}

base::Status recordDigests(const std::string& rawImage, const std::map<std::string, std::string>& sha256,
                           const std::map<std::string, std::string>& stampsAtStart) {
  OAK_ASSIGN(const std::string text, base::readFile(imageReceiptPath(rawImage)));
  try {
    auto doc = nlohmann::json::parse(text);
    bool added = false;
    for (auto& file : doc.at("files")) {
      const auto digest = sha256.find(file.at("path").get<std::string>());
      // Files without a digest in the map, and those that already carry the same one, are left as
      // they are and don't cause a rewrite.
      if (digest == sha256.end() || file.value("sha256", std::string()) == digest->second) continue;
      // A change time cannot be set back: a file stamped as recorded both now and when
      // its hashing began (the receipt's own time, unless told otherwise) is the one hashed.
      auto now = fileStamp(digest->first);
      // A file that no longer matches is skipped without an error, so success here doesn't mean
      // that every digest was recorded. finishKeeping() checks for that itself.
      if (!now || *now != stampOf(file)) continue;
      const auto started = stampsAtStart.find(digest->first);
      if (started != stampsAtStart.end() && started->second != now->dump()) continue;
      file["sha256"] = digest->second;
      added = true;
    }
    if (!added) return {};
    return writeReceipt(rawImage, doc);
  } catch (const nlohmann::json::exception& ex) {
    return base::failf("{}: {}", imageReceiptPath(rawImage), ex.what());
  }
}

namespace {

constexpr const char* kKeptInventory = "record.json";

// Turns a parse exception into an error that names the file, so callers outside a try block can
// use it.
base::Result<nlohmann::json> readJsonDocument(const std::string& path) {
  OAK_ASSIGN(const std::string text, base::readFile(path));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return base::failf("{}: {}", path, ex.what());
  }
}

// Puts the finished directory `made` in the place of `dir`, whatever was there.
base::Status replaceDir(base::TempDir& made, const std::string& dir) {
  std::error_code ec;
  if (base::exists(dir)) {
    // rename can't replace a directory that has something in it, so the old one moves aside first.
    // Its removal may fail without failing the call, as the new directory can take the name either
    // way.
    const std::string aside = fmt::format("{}.old-{}", dir, ::getpid());
    if (::rename(dir.c_str(), aside.c_str()) != 0) return std::unexpected(base::systemError("rename", dir, errno));
    std::filesystem::remove_all(aside, ec);
  }
  if (::rename(made.path().c_str(), dir.c_str()) != 0) return std::unexpected(base::systemError("rename", made.path(), errno));
  // The directory now lives under its final name and no longer belongs to the temporary's owner.
  // On the error returns above, ownership stays with `made`.
  made.keep();
  return {};
}

// One kept file copied to `to` beside the image, through a temporary that takes its
// name only when whole. The copy's fingerprint, taken from the bytes as they are
// written, must be the one kept: then the kept digest describes the copy. `stale` says
// the kept file is gone or no longer the one kept.
base::Status copyKept(const nlohmann::json& kept, const std::string& to, bool& stale) {
  const std::string from = kept.at("path").get<std::string>();
  const std::string fingerprint = kept.at("xxh128").get<std::string>();
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // on a FIFO, which the regular-file check below then refuses.
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) {
    // Only a missing file or a link speaks against the kept image. Other failures, such as too
    // many open files, leave `stale` false, so copyKeptImage() doesn't delete it.
    stale = errno == ENOENT || errno == ELOOP;
    return std::unexpected(base::systemError("open", from, errno));
  }
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(base::systemError("stat", from, errno));
  // Checked on the open descriptor, so the file examined is the one whose bytes are copied.
  if (!S_ISREG(st.st_mode) || st.st_size != kept.at("bytes").get<std::int64_t>()) {
    stale = true;
    return base::failf("{} is not the file kept", from);
  }
  // Created in the target's directory, so the rename below stays within one file system. For
  // /out/demo.img the name starts with ".demo.img".
  OAK_ASSIGN(base::TempFile temp, base::TempFile::create(base::dirName(to), "." + base::baseName(to)));
  OAK_ASSIGN(const std::string copied,
             cache::copyFingerprinted(in.get(), temp.fd().get(), st.st_size, cache::Fingerprinted::Source, from, to));
  if (copied != fingerprint) {
    stale = true;
    return base::failf("{}: its data or hole map is not the one kept", from);
  }
  // The kept copy was created with mode 0600; the inventory holds the original's mode, which the
  // copy beside the image gets back. The mask lets permission bits through and nothing else.
  if (::fchmod(temp.fd().get(), kept.at("mode").get<mode_t>() & 0777) != 0)
    return std::unexpected(base::systemError("chmod", to, errno));
  // Some write errors show up only at close, so it is checked before the file takes its final
  // name.
  if (temp.fd().close() != 0) return std::unexpected(base::systemError("close", to, errno));
  if (::rename(temp.path().c_str(), to.c_str()) != 0) return std::unexpected(base::systemError("rename", to, errno));
  temp.keep();
  return {};
}

// The kept image is already these files: the same inputs, names and digests.
bool keptAlready(const std::string& keptDir, const nlohmann::json& doc) {
  // A missing or unreadable inventory counts as not kept, which leads to a new copy that replaces
  // the directory.
  auto kept = readJsonDocument(base::joinPath(keptDir, kKeptInventory));
  if (!kept) return false;
  try {
    const auto &ours = doc.at("files"), &theirs = kept->at("files");
    if (kept->at("inputs") != doc.at("inputs") || ours.size() != theirs.size()) return false;
    for (size_t i = 0; i < ours.size(); ++i) {
      // Compared by base name, since the receipt has paths beside the image and the inventory has
      // paths in the kept directory. Entries are paired by position. A receipt without digests
      // doesn't match, and neither does an inventory entry without a fingerprint, so such an image
      // is kept anew.
      if (base::baseName(ours[i].at("path").get<std::string>()) != base::baseName(theirs[i].at("path").get<std::string>()) ||
          ours[i].value("sha256", "") != theirs[i].at("sha256").get<std::string>() || !theirs[i].contains("xxh128"))
        return false;
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

base::Result<std::optional<KeptCopies>> copyForKeeping(const std::string& keptDir, const std::string& rawImage,
                                                       const std::string& inputs) {
  // First half of keeping: the slow copying, which needs no digests in the receipt yet. An empty
  // optional means the kept image is already this one; an error means that nothing was put in
  // keptDir.
  OAK_ASSIGN(nlohmann::json doc, readJsonDocument(imageReceiptPath(rawImage)));
  try {
    if (doc.at("inputs").get<std::string>() != inputs) return base::fail("the image record names other inputs");
    if (keptAlready(keptDir, doc)) return std::optional<KeptCopies>();
    // Private (0700) like every file in it (0600): the image holds the system's secrets.
    OAK_ASSIGN(base::TempDir made, base::TempDir::create(".image-new", base::dirName(keptDir)));
    // The temporary directory sits beside keptDir, so finishKeeping() can move it into place with
    // a rename. The result owns it from here on.
    KeptCopies copies{.made = std::move(made), .inputs = inputs, .files = {}};
    for (const auto& file : doc.at("files")) {
      const std::string path = file.at("path").get<std::string>();
      // Files are kept by base name alone and copied back beside the image, so one from another
      // directory could not return to its place.
      if (base::dirName(path) != base::dirName(rawImage)) return base::failf("{} is not beside the image", path);
      base::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!in.valid()) return std::unexpected(base::systemError("open", path, errno));
      struct stat before{}, after{};
      if (::fstat(in.get(), &before) != 0) return std::unexpected(base::systemError("stat", path, errno));
      // The stamp comes from the descriptor about to be read, not from a second look at the path,
      // so the file copied is the one recorded.
      if (!S_ISREG(before.st_mode) || stampFrom(path, before) != stampOf(file))
        return base::failf("{} changed since it was recorded", path);
      const std::string copy = base::joinPath(copies.made.path(), base::baseName(path));
      base::Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!out.valid()) return std::unexpected(base::systemError("open", copy, errno));
      OAK_ASSIGN(std::string fingerprint, cache::copyFingerprinted(in.get(), out.get(), before.st_size,
                                                                   cache::Fingerprinted::Copy, path, copy));
      if (out.close() != 0) return std::unexpected(base::systemError("close", copy, errno));
      // The file is still the one its digest is taken of (a change time cannot be
      // set back): so is the copy.
      if (::fstat(in.get(), &after) != 0) return std::unexpected(base::systemError("stat", path, errno));
      if (stampFrom(path, after) != stampFrom(path, before)) return base::failf("{} changed while it was kept", path);
      // The stamp is stored as text for finishKeeping() to compare again. The mode is the
      // original's, not the copy's 0600.
      copies.files.push_back({.path = path, .stamp = stampFrom(path, before).dump(),
                              .bytes = static_cast<std::int64_t>(before.st_size), .mode = before.st_mode & 0777,
                              .fingerprint = std::move(fingerprint)});
    }
    return std::optional(std::move(copies));
  } catch (const nlohmann::json::exception& ex) {
    return base::failf("{}: {}", imageReceiptPath(rawImage), ex.what());
  }
}

base::Result<bool> finishKeeping(KeptCopies copies, const std::string& keptDir, const std::string& rawImage) {
  // The receipt is read afresh, because digests may have been added since the copies were made.
  OAK_ASSIGN(nlohmann::json doc, readJsonDocument(imageReceiptPath(rawImage)));
  try {
    const std::string inputs = doc.at("inputs").get<std::string>();
    if (inputs != copies.inputs) return base::fail("the image record names other inputs");
    // False means that the kept directory already holds this image; `copies` then goes unused.
    if (keptAlready(keptDir, doc)) return false;
    // The loop pairs receipt entries and copies by index, so the counts must agree first.
    if (doc.at("files").size() != copies.files.size()) return base::fail("the image record names other files");
    nlohmann::json files = nlohmann::json::array();
    std::map<std::string, std::string> keptPath;
    for (size_t i = 0; i < copies.files.size(); ++i) {
      const auto& file = doc.at("files")[i];
      const KeptCopies::File& copied = copies.files[i];
      const std::string path = file.at("path").get<std::string>();
      // A copy is never hashed: only a file with its digest can be kept, and only
      // while it is still the file copied (and hashed: the receipt's stamp says so).
      if (!file.contains("sha256")) return base::failf("no digest recorded for {}", path);
      auto now = fileStamp(path);
      // Three stamps have to agree: the receipt's, the one taken at copying and the one the file
      // has now. Only then does the receipt's digest also describe the copy.
      if (path != copied.path || stampOf(file).dump() != copied.stamp || !now || now->dump() != copied.stamp)
        return base::failf("{} changed since it was recorded", path);
      // The inventory names the place the files will have after the rename, not the temporary
      // directory: /out/demo.img kept in /kept/a becomes /kept/a/demo.img.
      const std::string final = base::joinPath(keptDir, base::baseName(path));
      files.push_back({{"path", final},
                       {"bytes", copied.bytes},
                       {"mode", static_cast<std::uint32_t>(copied.mode)},
                       {"sha256", file.at("sha256")},
                       {"xxh128", copied.fingerprint}});
      keptPath[path] = final;
    }
    nlohmann::json images = nlohmann::json::array();
    for (const auto& image : doc.at("images")) {
      // Each listed image must be one of the files just recorded, so the inventory can't name an
      // image that has no copy.
      const auto kept = keptPath.find(image.at("path").get<std::string>());
      if (kept == keptPath.end()) return base::failf("{} is not recorded", image.at("path").get<std::string>());
      images.push_back({{"format", image.at("format")}, {"path", kept->second}, {"bytes", image.at("bytes")}});
    }
    const nlohmann::json inventory = {{"inputs", inputs}, {"files", files}, {"images", images}};
    // Written into the temporary directory before it is moved, so the kept directory appears with
    // its inventory already in it.
    OAK_TRY(base::writeFile(base::joinPath(copies.made.path(), kKeptInventory), inventory.dump() + "\n", 0600));
    OAK_TRY(replaceDir(copies.made, keptDir));
  } catch (const nlohmann::json::exception& ex) {
    return base::failf("{}: {}", imageReceiptPath(rawImage), ex.what());
  }
  return true;
}

base::Result<bool> keepImage(const std::string& keptDir, const std::string& rawImage, const std::string& inputs) {
  // Both halves in one go, for a receipt that already has its digests; without them
  // finishKeeping() gives an error. The result is true when a new copy took the kept place and
  // false when the same image was there before.
  OAK_ASSIGN(auto copies, copyForKeeping(keptDir, rawImage, inputs));
  if (!copies) return false;
  return finishKeeping(std::move(*copies), keptDir, rawImage);
}

std::optional<ReceiptImages> copyKeptImage(const std::string& keptDir, const std::string& rawImage,
                                            const std::string& inputs, NotCopied& notCopied) {
  std::string& why = notCopied.why;
  const std::string inventoryPath = base::joinPath(keptDir, kKeptInventory);
  // An ordinary miss: nothing is dropped, and `why` only tells the caller the reason.
  if (!base::exists(inventoryPath)) {
    why = "no image kept";
    return std::nullopt;
  }
  auto doc = readJsonDocument(inventoryPath);
  // A kept image that no longer holds only takes space.
  auto drop = [&](std::string reason) -> std::optional<ReceiptImages> {
    why = std::move(reason);
    // Set even if the removal below fails, since its error is ignored.
    notCopied.dropped = true;
    std::error_code ec;
    std::filesystem::remove_all(keptDir, ec);
    return std::nullopt;
  };
  if (!doc) return drop(doc.error().message());
  try {
    // Made from other inputs: kept for the build that wants those.
    if (doc->at("inputs").get<std::string>() != inputs) {
      why = "the kept image was made from other inputs";
      return std::nullopt;
    }
    const auto& files = doc->at("files");
    // The raw image is first in the inventory, as in the receipt. Another name is a mismatch with
    // this build and not damage, so the directory stays.
    if (files.empty() || base::baseName(files.front().at("path").get<std::string>()) != base::baseName(rawImage)) {
      why = "the kept image has another name";
      return std::nullopt;
    }
    // All entries are checked before the first copy, so an inventory refused for this leaves the
    // output directory untouched.
    for (const auto& file : files)
      if (!file.contains("xxh128"))
        return drop(fmt::format("{} has no fingerprint (an earlier version kept it)", file.at("path").get<std::string>()));
    const std::string outputDir = base::dirName(rawImage);
    std::map<std::string, std::string> copyOf;
    ReceiptImages recorded;
    nlohmann::json stamped = nlohmann::json::array();
    for (const auto& file : files) {
      const std::string from = file.at("path").get<std::string>();
      // finishKeeping() writes each path directly under keptDir. Anything else would make this
      // copy from a file outside the kept image, so the record is dropped.
      if (base::dirName(from) != keptDir) return drop(fmt::format("{} is not a kept file", from));
      const std::string to = base::joinPath(outputDir, base::baseName(from));
      bool stale = false;
      if (auto st = copyKept(file, to, stale); !st) {
        // A copy that failed (a full disk, an interrupt) says nothing about the kept image.
        if (stale) return drop(st.error().message());
        why = st.error().message();
        return std::nullopt;
      }
      // The copy has its own inode and change time, so the receipt needs a stamp of the copy and
      // not the one of the file it was kept from.
      auto stamp = fileStamp(to);
      if (!stamp) {
        why = stamp.error().message();
        return std::nullopt;
      }
      (*stamp)["sha256"] = file.at("sha256").get<std::string>();
      // The digest is carried over without hashing again: copyKept() has matched the fingerprint
      // of the bytes it wrote.
      recorded.sha256[to] = file.at("sha256").get<std::string>();
      stamped.push_back(std::move(*stamp));
      copyOf[from] = to;
    }
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& image : doc->at("images")) {
      const auto to = copyOf.find(image.at("path").get<std::string>());
      // Paths are translated from the kept directory to the output directory through the files
      // just copied; an image missing there means that the inventory contradicts itself.
      if (to == copyOf.end()) return drop("an image of the kept record is not kept");
      disk::ImageFile file{.format = image.at("format").get<std::string>(), .path = to->second,
                           .bytes = image.at("bytes").get<std::int64_t>()};
      listed.push_back({{"format", file.format}, {"path", file.path}, {"bytes", file.bytes}});
      recorded.images.push_back(std::move(file));
    }
    // Written last, when every file is in place. From then on receiptImages() accepts these files
    // for the same inputs until one of them changes.
    if (auto st = writeReceipt(rawImage, {{"inputs", inputs}, {"files", stamped}, {"images", listed}}); !st) {
      why = st.error().message();
      return std::nullopt;
    }
    return recorded;
  } catch (const nlohmann::json::exception& ex) {
    // Valid JSON with a missing field or a wrong type ends here and is dropped like an unreadable
    // inventory.
    return drop(fmt::format("{}: {}", inventoryPath, ex.what()));
  }
}

// Without a receipt receiptImages() finds nothing to reuse, though the image files stay. Errors
// are ignored, so it may be called when there is no receipt.
void forgetImageReceipt(const std::string& rawImage) {
  ::unlink(imageReceiptPath(rawImage).c_str());
  ::unlink((imageReceiptPath(rawImage) + ".part").c_str());
}

}  // namespace oak::builder
