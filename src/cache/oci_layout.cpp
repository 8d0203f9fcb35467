/*
 * Turns a store entry into an OCI layout directory and reads such a directory back into an entry
 * with paths to its archive and snapshot. On the way out, blobs come first, then the manifest that
 * holds their digests, then the index that holds the manifest's digest. On the way in, the same
 * links are followed from the index down, and each file is checked against what named it before
 * its content is used. The entry's facts travel in the manifest's annotations, so a look-up can
 * work from the manifest text alone. Errors from the JSON library are caught and returned as
 * ordinary failures.
 */
#include "cache/oci_layout.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cache/key.h"

namespace oak::cache::oci {

namespace {

using nlohmann::json;

// manifestOf writes these names and artifactOfManifest looks them up. Renaming the stage, stages
// or size one makes entries already in a registry unreadable, since a missing annotation reads as
// empty text and that is no number.
constexpr const char* kRefName = "org.opencontainers.image.ref.name";
constexpr const char* kRecipe = "org.oakrune.cache.recipe";
constexpr const char* kStage = "org.oakrune.cache.stage";
constexpr const char* kStages = "org.oakrune.cache.stages";
constexpr const char* kStageType = "org.oakrune.cache.stage-type";
constexpr const char* kSize = "org.oakrune.cache.size";
constexpr const char* kCreated = "org.opencontainers.image.created";
// Index and manifest are small; a registry that sends more is not one we trust.
constexpr std::int64_t kMaxMetadataBytes = 4 << 20;
// A chain longer than this is a loop or a hostile manifest (the store's own bound).
constexpr size_t kMaxChain = 1000;

// Lower case only, because digests are compared as text and digestFile writes lower-case hex; an
// upper-case spelling of the same digest is refused.
bool isHex(const std::string& text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isId(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}



// Joins the links as "KEY:ID KEY:ID", the whole tree first; an empty chain gives an empty text.
// parseChain is the inverse, so the two must keep the same separators.
std::string chainText(const std::vector<Link>& chain) {
  std::string out;
  for (const auto& [key, id] : chain) out += (out.empty() ? "" : " ") + key + ":" + id;
  return out;
}

// An empty text is an empty chain, not an error. Items are cut at single spaces, so a doubled
// space yields an item without a colon and fails the whole chain.
base::Result<std::vector<Link>> parseChain(const std::string& text) {
  std::vector<Link> chain;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t colon = item.find(':');
    // The cut is at the first colon; a second one lands in the id part, where isId refuses it.
    if (colon == std::string::npos || !isKey(item.substr(0, colon)) || !isId(item.substr(colon + 1)))
      return base::fail("chain annotation is malformed");
    chain.emplace_back(item.substr(0, colon), item.substr(colon + 1));
    // Checked inside the loop, so a long annotation stops at link 1001 instead of being parsed to
    // its end.
    if (chain.size() > kMaxChain) return base::fail("chain annotation is too long");
    start = end + 1;
  }
  return chain;
}

// A size or a count an annotation gives: decimal digits only, within 64 bits. The
// text is quoted cut short; the one who prints it makes it safe for a terminal.
base::Result<std::int64_t> annotationNumber(const std::string& text, const char* name) {
  std::int64_t value = 0;
  const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
  if (!text.empty() && text.front() != '-' && base::parseWhole(text, value)) return value;
  // Only the wording differs from here on, as the text is already refused: "-5" is reported as
  // negative, while "-x" falls through to the last message.
  if (text.starts_with('-') && text.size() > 1 && base::parseWhole(text.substr(1), value))
    return base::failf("annotation {} is negative: \"{}\"", name, shown);
  // Digits alone that still did not parse are beyond 64 bits, such as "99999999999999999999".
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return base::failf("annotation {} is too large: \"{}\"", name, shown);
  return base::failf("annotation {} is not a whole number: \"{}\"", name, shown);
}

// For metadata that is held in memory and parsed whole: the size is checked before the read, and
// exactly 4 MiB (4194304 bytes) still passes. lstat does not follow links, so a symbolic link
// counts as not a regular file.
base::Result<std::string> readSmall(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::failf("{}: {}", base::baseName(path), base::errnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::failf("{}: not a regular file", base::baseName(path));
  if (st.st_size > kMaxMetadataBytes) return base::failf("{}: {} bytes, too large", base::baseName(path), st.st_size);
  return base::readFile(path);
}

// Throws a JSON exception when the digest or size is absent or of the wrong type, so it must be
// called inside a try block, as readLayout does. The media type may be absent, since the check
// itself does not look at it.
base::Result<Digests> checkBlob(const std::string& dir, const json& descriptor, WithChecksum checksum) {
  return checkBlob(dir,
                   Descriptor{.mediaType = descriptor.value("mediaType", std::string()),
                              .digest = descriptor.at("digest").get<std::string>(),
                              .size = descriptor.at("size").get<std::int64_t>()},
                   checksum);
}

}  // namespace

// "sha256:HEX" only: the hex names a file in the layout, so nothing else may pass.
bool isDigest(const std::string& digest) { return digest.starts_with("sha256:") && isHex(digest.substr(7), 64); }

// Drops the seven characters of "sha256:" without looking at them. A digest that came from outside
// must pass isDigest first, or its text would decide which path is opened.
std::string blobPath(const std::string& dir, const std::string& digest) {
  return base::joinPath(base::joinPath(base::joinPath(dir, "blobs"), "sha256"), digest.substr(7));
}

// The cheap checks run first: the digest's form before a path is built from it, then the file's
// type and size, and only then the full read for the hash.
base::Result<Digests> checkBlob(const std::string& dir, const Descriptor& d, WithChecksum checksum) {
  if (!isDigest(d.digest)) return base::failf("unsupported digest \"{}\"", d.digest.substr(0, 80));
  const std::string path = blobPath(dir, d.digest);
  struct stat st {};
  // A blob that is a symbolic link counts as missing, so a layout whose layers were made by
  // linkBlob does not pass here; this is for layouts with real files in them.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::failf("blob {} is missing", d.digest);
  if (st.st_size != d.size) return base::failf("blob {} is {} bytes, the manifest says {}", d.digest, st.st_size, d.size);
  OAK_ASSIGN(Digests got, digestFile(path, checksum));
  if (got.sha256 != d.digest) return base::failf("blob {} does not match its digest", d.digest);
  return got;
}

base::Status makeBlobDir(const std::string& dir) {
  return base::makeDirs(base::joinPath(base::joinPath(dir, "blobs"), "sha256"), 0700);
}

// Reads the whole file once to learn the name its link must have. A relative path would be
// resolved from blobs/sha256, where the link lies, and not from the working directory.
base::Result<Descriptor> linkBlob(const std::string& dir, const std::string& path, const std::string& mediaType) {
  OAK_ASSIGN(const Digests d, digestFile(path, WithChecksum::No));
  const std::string link = blobPath(dir, d.sha256);
  // A name that exists already stands for the same content, as the name is the digest, so two
  // equal files share one blob.
  if (::symlink(path.c_str(), link.c_str()) != 0 && errno != EEXIST)
    return std::unexpected(base::systemError("symlink", link, errno));
  return Descriptor{.mediaType = mediaType, .digest = d.sha256, .size = d.size};
}

// The digest covers these exact bytes, so the caller must pass the same text it hashed or
// described elsewhere. The blob directory has to be made first.
base::Result<Descriptor> textBlob(const std::string& dir, const std::string& text, const std::string& mediaType) {
  const std::string digest = digestOfText(text);
  OAK_TRY(base::writeFile(blobPath(dir, digest), text, 0600));
  return Descriptor{.mediaType = mediaType, .digest = digest, .size = static_cast<std::int64_t>(text.size())};
}

base::Status writeIndex(const std::string& dir, const std::vector<std::pair<std::string, Descriptor>>& tagged) {
  json manifests = json::array();
  // Tags are written as given, without a check for duplicates; readTagged takes the last manifest
  // that carries a tag.
  for (const auto& [tag, d] : tagged)
    manifests.push_back(
        {{"mediaType", d.mediaType}, {"digest", d.digest}, {"size", d.size}, {"annotations", {{kRefName, tag}}}});
  const json index = {{"schemaVersion", 2}, {"manifests", manifests}};
  OAK_TRY(base::writeFile(base::joinPath(dir, "index.json"), index.dump(), 0600));
  return base::writeFile(base::joinPath(dir, "oci-layout"), R"({"imageLayoutVersion":"1.0.0"})", 0600);
}

// Returns the manifest's raw text rather than parsed JSON, because the digest is over the bytes
// and writing the JSON out again could change them.
base::Result<std::pair<std::string, Descriptor>> readTagged(const std::string& dir, const std::string& tag) {
  try {
    OAK_ASSIGN(const std::string indexText, readSmall(base::joinPath(dir, "index.json")));
    const json index = json::parse(indexText);
    // Points into index, so it is valid only while index lives; what is needed from it is copied
    // into the descriptor below.
    const json* found = nullptr;
    for (const auto& d : index.at("manifests"))
      if (d.contains("annotations") && d["annotations"].value(kRefName, std::string()) == tag) found = &d;
    if (!found) return base::failf("the pulled layout holds no manifest tagged {}", tag);
    Descriptor d{.mediaType = found->value("mediaType", std::string(kManifestType)),
                 .digest = found->at("digest").get<std::string>(),
                 .size = found->at("size").get<std::int64_t>()};
    if (!isDigest(d.digest)) return base::fail("unsupported manifest digest");
    OAK_ASSIGN(std::string text, readSmall(blobPath(dir, d.digest)));
    // Compared before anyone parses the manifest: the index says which bytes to expect, and a cut
    // or altered file stops here.
    if (static_cast<std::int64_t>(text.size()) != d.size || digestOfText(text) != d.digest)
      return base::fail("the manifest does not match its digest");
    return std::pair{std::move(text), std::move(d)};
  } catch (const json::exception& ex) {
    return base::failf("unreadable layout: {}", ex.what());
  }
}

// The size returned is the number of bytes actually hashed, not the one stat gave, so size and
// digests describe the same bytes even if the file grew meanwhile.
base::Result<Digests> digestFile(const std::string& path, WithChecksum checksum) {
  // A store file or a pulled blob: a regular file only, never through a link.
  struct stat st{};
  OAK_ASSIGN(base::Fd fd, openRegular(path, st));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> xxh(XXH3_createState(), &XXH3_freeState);
  // Both hash states are set up even when only SHA-256 is asked for; the owners above free them on
  // each return.
  if (!sha || !xxh || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1 ||
      XXH3_128bits_reset(xxh.get()) != XXH_OK)
    return base::fail("digest: out of memory");
  std::vector<char> buf(4 << 20);
  std::int64_t total = 0;
  for (;;) {
    // A read may return less than the buffer holds, so only n bytes are hashed each time. An
    // interrupted read is repeated, and 0 marks the end of the file.
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::systemError("read", path, errno));
    if (n == 0) break;
    total += n;
    if (EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(n)) != 1) return base::fail("sha256 failed");
    if (checksum == WithChecksum::Yes) XXH3_128bits_update(xxh.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha.get(), md, &len) != 1) return base::fail("sha256 failed");
  Digests out;
  out.size = total;
  out.sha256 = "sha256:";
  for (unsigned int i = 0; i < len; ++i) out.sha256 += fmt::format("{:02x}", md[i]);
  if (checksum == WithChecksum::Yes) {
    const XXH128_hash_t h = XXH3_128bits_digest(xxh.get());
    // High half first, each half padded to 16 digits, so the text is always 32 long, the length
    // artifactOfManifest demands. A low half of 0xab becomes 00000000000000ab.
    out.xxh128 = fmt::format("{:016x}{:016x}", h.high64, h.low64);
  }
  return out;
}

// The JSON library keeps object keys sorted, so equal artifacts give equal text and thus the same
// digest. Reading back takes nothing from this record: readLayout only checks the blob, and the
// annotations supply the entry.
std::string configOf(const Artifact& a) {
  const Entry& e = a.entry;
  const json config = {{"key", e.key},
                       {"id", e.id},
                       {"parent", e.parent.key},
                       {"parent_id", e.parent.id},
                       {"chain", chainText(a.chain)},
                       {"recipe", e.info.recipe},
                       {"stage", e.info.stage},
                       {"stages", e.info.stages},
                       {"stage_type", e.info.stageType},
                       {"size", e.size},
                       {"xxh128", e.checksum},
                       {"created", e.created},
                       {"tool_version", a.toolVersion}};
  return config.dump();
}

// The layer order is part of the format: readLayout expects the archive at 0 and the snapshot at
// 1. Sizes come from the separate arguments, not from the size fields of the digests.
std::string manifestOf(const Artifact& a, const std::string& configText, const Digests& archive,
                       std::int64_t archiveSize, const Digests& snapshot, std::int64_t snapshotSize) {
  const Entry& e = a.entry;
  const std::string configDigest = digestOfText(configText);
  // OCI annotations map strings to strings, so the numbers are written as decimal text here and go
  // through annotationNumber on the way back.
  const json manifest = {
      {"schemaVersion", 2},
      {"mediaType", kManifestType},
      {"config", {{"mediaType", kConfigType}, {"digest", configDigest}, {"size", configText.size()}}},
      {"layers", json::array({{{"mediaType", kArchiveType}, {"digest", archive.sha256}, {"size", archiveSize}},
                              {{"mediaType", kSnapshotType}, {"digest", snapshot.sha256}, {"size", snapshotSize}}})},
      {"annotations",
       {{kKey, e.key},
        {kId, e.id},
        {kParent, e.parent.key},
        {kParentId, e.parent.id},
        {kChain, chainText(a.chain)},
        {kChecksum, e.checksum},
        {kToolVersion, a.toolVersion},
        {kRecipe, e.info.recipe},
        {kStage, std::to_string(e.info.stage)},
        {kStages, std::to_string(e.info.stages)},
        {kStageType, e.info.stageType},
        {kSize, std::to_string(e.size)},
        {kCreated, base::rfc3339Utc(e.created)}}}};
  return manifest.dump();
}

std::string digestOfText(const std::string& text) { return "sha256:" + sha256Hex(text).value_or(""); }

base::Status writeLayout(const std::string& dir, const std::string& tag, const Artifact& artifact,
                         const std::string& archivePath, const std::string& snapshotPath) {
  OAK_TRY(makeBlobDir(dir));
  // The store's files belong to root; a link lets the client read them without a copy.
  OAK_ASSIGN(const Descriptor archive, linkBlob(dir, archivePath, kArchiveType));
  OAK_ASSIGN(const Descriptor snapshot, linkBlob(dir, snapshotPath, kSnapshotType));
  // Kept in one variable because it is used twice: manifestOf hashes it and textBlob stores it,
  // and both must see the same bytes.
  const std::string config = configOf(artifact);
  const std::string manifest = manifestOf(artifact, config, Digests{.sha256 = archive.digest, .xxh128 = "", .size = archive.size}, archive.size,
                                          Digests{.sha256 = snapshot.digest, .xxh128 = "", .size = snapshot.size}, snapshot.size);
  OAK_TRY(textBlob(dir, config, kConfigType));
  OAK_ASSIGN(const Descriptor m, textBlob(dir, manifest, kManifestType));
  // Last, once the blobs it leads to are in place; after an earlier failure the directory has no
  // index, and readTagged finds nothing to read.
  return writeIndex(dir, {{tag, m}});
}

// Checks form and consistency only. Whether the blobs exist and match is left to readLayout, and
// whether the key is the one asked for is left to the caller.
base::Result<Artifact> artifactOfManifest(const std::string& manifestText) {
  try {
    const json m = json::parse(manifestText);
    if (m.value("mediaType", std::string(kManifestType)) != kManifestType)
      return base::fail("not an OCI image manifest");
    if (m.at("config").at("mediaType").get<std::string>() != kConfigType) return base::fail("not a stage cache entry");
    const json& an = m.at("annotations");
    // An absent annotation becomes an empty text and is judged by the checks below; one that is
    // not a string throws and ends in the catch.
    auto text = [&an](const char* name) { return an.value(name, std::string()); };
    Artifact a;
    Entry& e = a.entry;
    e.key = text(kKey);
    e.id = text(kId);
    e.parent.key = text(kParent);
    e.parent.id = text(kParentId);
    e.checksum = text(kChecksum);
    e.info.recipe = text(kRecipe);
    OAK_ASSIGN(const std::int64_t stage, annotationNumber(text(kStage), kStage));
    OAK_ASSIGN(const std::int64_t stages, annotationNumber(text(kStages), kStages));
    e.info.stage = static_cast<size_t>(stage);
    e.info.stages = static_cast<size_t>(stages);
    e.info.stageType = text(kStageType);
    // What the annotation claims, good enough to plan a pull; readLayout replaces it with the
    // archive layer's checked size.
    OAK_ASSIGN(e.size, annotationNumber(text(kSize), kSize));
    a.toolVersion = text(kToolVersion);
    if (!isKey(e.key) || !isId(e.id)) return base::fail("annotations name no valid key and id");
    if (!e.parent.key.empty() && (!isKey(e.parent.key) || !isId(e.parent.id)))
      return base::fail("annotations name no valid parent");
    if (!isHex(e.checksum, 32)) return base::fail("annotations hold no valid checksum");
    // For an entry stored on B, which was stored on A, the chain reads "A:a B:b" and the parent
    // must be B with id b. A chain ending in A, or an empty one, is refused.
    OAK_ASSIGN(a.chain, parseChain(text(kChain)));
    // The chain ends with the parent; the whole tree has neither.
    const bool chainFits =
        e.parent.key.empty() ? a.chain.empty() : !a.chain.empty() && a.chain.back() == Link{e.parent.key, e.parent.id};
    if (!chainFits) return base::fail("annotations: chain and parent disagree");
    const std::string created = text(kCreated);
    std::tm tm{};
    // A missing or unreadable time is no failure: the entry keeps its default. timegm reads the
    // fields as UTC, where mktime would shift them by the local time zone.
    if (!created.empty() && ::strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) e.created = ::timegm(&tm);
    return a;
  } catch (const json::exception& ex) {
    return base::failf("unreadable manifest: {}", ex.what());
  }
}

// Each step relies on the one before: the manifest matches the index, its annotations are well
// formed, and then its blobs match the manifest. A failure at any step returns no paths.
base::Result<Pulled> readLayout(const std::string& dir, const std::string& tag) {
  try {
    OAK_ASSIGN(const auto tagged, readTagged(dir, tag));
    const std::string& manifestText = tagged.first;
    OAK_ASSIGN(Artifact artifact, artifactOfManifest(manifestText));
    // The tag is the key that was asked for, so a manifest that is sound but belongs to another
    // key must not be taken for it.
    if (artifact.entry.key != tag) return base::failf("the manifest tagged {} names key {}", tag, artifact.entry.key);
    const json manifest = json::parse(manifestText);
    OAK_TRY(checkBlob(dir, manifest.at("config"), WithChecksum::No));
    const json& layers = manifest.at("layers");
    // The count is tested first because indexing a constant JSON array past its end is undefined.
    // Order and types are both fixed, so swapped layers are refused too.
    if (layers.size() != 2 || layers[0].at("mediaType") != kArchiveType || layers[1].at("mediaType") != kSnapshotType)
      return base::fail("the manifest's layers are not an archive and a snapshot");
    // The blob digests first (the registry's promise), then the entry's own checksum.
    OAK_ASSIGN(const Digests archive, checkBlob(dir, layers[0], WithChecksum::Yes));
    OAK_TRY(checkBlob(dir, layers[1], WithChecksum::No));
    // The digest ties the archive to the manifest's layer list; this ties it to the checksum in
    // the annotations, which becomes part of the entry. Without it the two could disagree.
    if (archive.xxh128 != artifact.entry.checksum) return base::fail("the archive does not match the entry's checksum");
    artifact.entry.size = layers[0].at("size").get<std::int64_t>();
    // The paths point into dir, so the caller has to keep that directory until the files have been
    // taken over. Both digests passed checkBlob above, which blobPath needs.
    return Pulled{.artifact = std::move(artifact),
                  .archivePath = blobPath(dir, layers[0].at("digest").get<std::string>()),
                  .snapshotPath = blobPath(dir, layers[1].at("digest").get<std::string>())};
  } catch (const json::exception& ex) {
    return base::failf("unreadable layout: {}", ex.what());
  }
}

}  // namespace oak::cache::oci
