/*
 * Writes a disk image as a single-layer OCI image layout, optionally with its SBOM as a second
 * artifact, and reads both back from a layout. Writing goes from the inside out, because each
 * document contains the digest of the one before: layer, config, disk manifest, SBOM manifest, and
 * the index last. Reading runs the other way, from a tag to a manifest to blobs, and tests the
 * manifest's types and names before returning a blob path. The disk annotations carry the file
 * name and sha256 from writer to reader.
 */
#include "publish/container_disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/files.h"
#include "base/paths.h"

namespace oak::publish {

namespace oci = cache::oci;
using nlohmann::json;

namespace {

constexpr const char* kLayerFile = "layer.tar";
constexpr const char* kStageDir = "stage";
// A manifest or a name a registry sends is small; more is not ours.
constexpr size_t kMaxName = 200;


json descriptorJson(const oci::Descriptor& d) {
  return {{"mediaType", d.mediaType}, {"digest", d.digest}, {"size", d.size}};
}

// digest and size are required, and at() throws without them, which the readers below catch. A
// missing mediaType becomes empty and so fails their type comparisons.
oci::Descriptor descriptorOf(const json& j) {
  return oci::Descriptor{.mediaType = j.value("mediaType", std::string()),
                         .digest = j.at("digest").get<std::string>(),
                         .size = j.at("size").get<std::int64_t>()};
}

}  // namespace

// The name becomes a path component in the stage directory and is also taken from a pulled
// manifest. Without slashes and leading dots, a value such as "../x" cannot point outside its
// directory.
bool isDiskName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

// A tag may not contain a colon, so "sha256:ab12" becomes "sha256-ab12". A digest without a colon
// is returned unchanged.
std::string referrersTag(const std::string& digest) {
  std::string tag = digest;
  if (const size_t colon = tag.find(':'); colon != std::string::npos) tag[colon] = '-';
  return tag;
}

std::string diskConfig(const DiskFacts& facts, const oci::Descriptor& layer) {
  // An uncompressed layer: its digest is its diff id.
  const json config = {{"architecture", facts.architecture},
                       {"os", "linux"},
                       {"created", base::rfc3339Utc(facts.created)},
                       {"config", json::object()},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", json::array({layer.digest})}}}};
  return config.dump();
}

std::string diskManifest(const DiskFacts& facts, const oci::Descriptor& config, const oci::Descriptor& layer) {
  // The braces around key and value pairs build objects, while json::array forces an array even
  // for a single layer.
  const json manifest = {
      {"schemaVersion", 2},
      {"mediaType", oci::kManifestType},
      {"config", descriptorJson(config)},
      {"layers", json::array({descriptorJson(layer)})},
      {"annotations", {{kDiskSha256, facts.sha256}, {kDiskName, facts.name}, {kCreated, base::rfc3339Utc(facts.created)}}}};
  return manifest.dump();
}

std::string sbomManifest(const DiskFacts& facts, const oci::Descriptor& subject, const oci::Descriptor& config,
                         const oci::Descriptor& sbom) {
  // The subject descriptor ties this manifest to one disk manifest by digest; readSbomLayout
  // refuses the artifact if it differs.
  const json manifest = {
      {"schemaVersion", 2},
      {"mediaType", oci::kManifestType},
      {"artifactType", kSbomType},
      {"config", descriptorJson(config)},
      {"layers", json::array({descriptorJson(sbom)})},
      {"subject", descriptorJson(subject)},
      {"annotations", {{kDiskSha256, facts.sha256}, {kDiskName, facts.name}, {kCreated, base::rfc3339Utc(facts.created)}}}};
  return manifest.dump();
}

// Fixed owner, mode, order and time keep the builder's own account and clock out of the archive.
// The mode gives the directory 0550 and a disk file without execute bits 0440.
base::Command layerCommand(const std::string& stageDir, const std::string& layer, std::int64_t mtime) {
  // -h stores the file the link names; "X" gives the directory its search bit only.
  return base::cmd("tar",
                   {"--create", "--file", layer, "--format=gnu", "--dereference", "--sort=name", "--numeric-owner",
                    fmt::format("--owner={}", kDiskOwner), fmt::format("--group={}", kDiskOwner),
                    "--mode=u=rX,g=rX,o=", fmt::format("--mtime=@{}", mtime), "--directory", stageDir, "disk"},
                   base::Output::CaptureCombined);
}

base::Result<Written> writeDiskLayout(const std::string& dir, const std::string& tag, const std::string& diskPath,
                                      const std::string& sbomPath, const DiskFacts& facts) {
  // Checked first, before anything is created on disk, since the name is about to become part of a
  // path.
  if (!isDiskName(facts.name)) return base::failf("the disk file name \"{}\" cannot name a layer's file", facts.name);
  OAK_TRY(oci::makeBlobDir(dir));
  const std::string stage = base::joinPath(dir, kStageDir);
  OAK_TRY(base::makeDirs(base::joinPath(stage, "disk"), 0700));
  std::error_code ec;
  // A symlink target is resolved from the link's own directory, so a relative "out/d.qcow2" would
  // be looked up below stage/disk.
  const std::string absolute = std::filesystem::absolute(diskPath, ec).string();
  const std::string link = base::joinPath(base::joinPath(stage, "disk"), facts.name);
  // The disk is linked into the stage rather than copied; tar follows the link, so the image data
  // is written just once, into the layer.
  if (::symlink(absolute.c_str(), link.c_str()) != 0) return std::unexpected(base::systemError("symlink", link, errno));
  const std::string layerFile = base::joinPath(dir, kLayerFile);
  OAK_TRY(base::runStep(layerCommand(stage, layerFile, facts.created), "failed to write the disk layer"));
  // Only the link goes, not the disk: remove_all does not follow symbolic links. Its error is not
  // examined, so a leftover stage does not fail the write.
  std::filesystem::remove_all(stage, ec);

  // The blob is named after its digest, which is known only once tar has finished. The rename then
  // moves it within dir without copying the data.
  OAK_ASSIGN(const oci::Digests layerDigests, oci::digestFile(layerFile, oci::WithChecksum::No));
  const std::string layerBlob = oci::blobPath(dir, layerDigests.sha256);
  if (::rename(layerFile.c_str(), layerBlob.c_str()) != 0)
    return std::unexpected(base::systemError("rename", layerFile, errno));
  const oci::Descriptor layer{.mediaType = kLayerType, .digest = layerDigests.sha256, .size = layerDigests.size};
  OAK_ASSIGN(const oci::Descriptor config, oci::textBlob(dir, diskConfig(facts, layer), kImageConfigType));
  OAK_ASSIGN(const oci::Descriptor disk, oci::textBlob(dir, diskManifest(facts, config, layer), oci::kManifestType));
  // The SBOM tag is derived from the disk manifest's digest and filled in even when there is no
  // SBOM.
  Written out{.disk = disk, .sbom = std::nullopt, .sbomTag = referrersTag(disk.digest)};
  std::vector<std::pair<std::string, oci::Descriptor>> tagged{{tag, disk}};
  if (!sbomPath.empty()) {
    // An SBOM artifact has no config of its own, so an empty JSON document fills the config slot
    // that the manifest has.
    OAK_ASSIGN(const oci::Descriptor empty, oci::textBlob(dir, kEmptyJson, kEmptyType));
    OAK_ASSIGN(const oci::Descriptor document, oci::linkBlob(dir, std::filesystem::absolute(sbomPath, ec).string(),
                                                             kSbomType));
    OAK_ASSIGN(out.sbom, oci::textBlob(dir, sbomManifest(facts, disk, empty, document), oci::kManifestType));
    tagged.emplace_back(out.sbomTag, *out.sbom);
  }
  // The index is written last so that it lists only manifests whose blobs are already in place.
  OAK_TRY(oci::writeIndex(dir, tagged));
  return out;
}

base::Result<PulledDisk> readDiskLayout(const std::string& dir, const std::string& tag) {
  try {
    OAK_ASSIGN(const auto tagged, oci::readTagged(dir, tag));
    const json m = json::parse(tagged.first);
    // An absent mediaType is accepted as an image manifest; only a different one is refused.
    if (m.value("mediaType", std::string(oci::kManifestType)) != oci::kManifestType)
      return base::fail("not an OCI image manifest");
    const oci::Descriptor config = descriptorOf(m.at("config"));
    if (config.mediaType != kImageConfigType) return base::fail("not a container image: its config is no image config");
    const json& layers = m.at("layers");
    // The size is tested first, so layers[0] is not touched when the array is empty.
    if (layers.size() != 1 || layers[0].value("mediaType", std::string()) != kLayerType)
      return base::fail("not a containerDisk: it has no single uncompressed tar layer");
    PulledDisk out;
    out.manifest = tagged.second;
    // value() returns a temporary, whose life the const reference extends to the end of the block.
    // With no annotations, both facts are empty and the checks below reject the image.
    const json& an = m.value("annotations", json::object());
    out.facts.name = an.value(kDiskName, std::string());
    out.facts.sha256 = an.value(kDiskSha256, std::string());
    // The annotation is input from a registry, so it has to pass the same name rule as on writing
    // before anyone uses it as a file name.
    if (!isDiskName(out.facts.name) || !out.facts.name.ends_with(".qcow2"))
      return base::failf("the annotation {} names no qcow2 file this tool wrote", kDiskName);
    if (!oci::isDigest(out.facts.sha256)) return base::failf("the annotation {} is no sha256 digest", kDiskSha256);
    OAK_TRY(oci::checkBlob(dir, config));
    const oci::Descriptor layer = descriptorOf(layers[0]);
    OAK_TRY(oci::checkBlob(dir, layer));
    // The result is the path of the tar layer, not of the disk inside it. Of the facts, only name
    // and sha256 are filled in here.
    out.layerPath = oci::blobPath(dir, layer.digest);
    return out;
  } catch (const json::exception& ex) {
    return base::failf("unreadable manifest: {}", ex.what());
  }
}

// Gives the path of the SBOM blob stored under the tag. The subject passed in should be the disk
// manifest's descriptor, as readDiskLayout returns it in manifest.
base::Result<std::string> readSbomLayout(const std::string& dir, const std::string& tag,
                                         const oci::Descriptor& subject) {
  try {
    OAK_ASSIGN(const auto tagged, oci::readTagged(dir, tag));
    const json m = json::parse(tagged.first);
    // The tag alone does not prove which disk an SBOM belongs to, so its subject digest must equal
    // the expected one.
    if (!m.contains("subject") || descriptorOf(m.at("subject")).digest != subject.digest)
      return base::failf("the artifact tagged {} does not name {} as its subject", tag, subject.digest);
    const json& layers = m.at("layers");
    // Both the artifact type and the type of the single layer must be the SBOM type; a missing one
    // reads as empty and is refused.
    if (m.value("artifactType", std::string()) != kSbomType || layers.size() != 1 ||
        layers[0].value("mediaType", std::string()) != kSbomType)
      return base::failf("the artifact tagged {} is no SPDX document", tag);
    OAK_TRY(oci::checkBlob(dir, descriptorOf(m.at("config"))));
    const oci::Descriptor document = descriptorOf(layers[0]);
    OAK_TRY(oci::checkBlob(dir, document));
    return oci::blobPath(dir, document.digest);
  } catch (const json::exception& ex) {
    return base::failf("unreadable manifest: {}", ex.what());
  }
}

}  // namespace oak::publish
