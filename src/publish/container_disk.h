#pragma once
// A disk image as a registry holds it: a containerDisk (an OCI image whose one layer
// holds disk/NAME.qcow2, owner 107:107, mode 0440, the qemu user of the virtual
// machine that boots it) and its SBOM as an OCI artifact whose `subject` is that
// image's manifest. Both are written into one OCI layout with the cache's layout
// parts, and read back from a pulled one blob by blob.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/runner.h"
#include "cache/oci_layout.h"

namespace oak::publish {

inline constexpr const char* kImageConfigType = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kLayerType = "application/vnd.oci.image.layer.v1.tar";
inline constexpr const char* kSbomType = "application/spdx+json";
inline constexpr const char* kEmptyType = "application/vnd.oci.empty.v1+json";
inline constexpr const char* kEmptyJson = "{}";

// The disk manifest's annotations: the disk file's own digest and name.
inline constexpr const char* kDiskSha256 = "org.oakrune.disk.sha256";
inline constexpr const char* kDiskName = "org.oakrune.disk.name";
inline constexpr const char* kCreated = "org.opencontainers.image.created";

// The owner and modes of the layer's entries.
inline constexpr int kDiskOwner = 107;

struct DiskFacts {
  std::string name;    // "minimal.qcow2": letters, digits, ".", "_", "-"; no leading "."
  std::string sha256;  // "sha256:HEX" of the disk file
  std::string architecture = "amd64";
  std::int64_t created = 0;  // seconds since the epoch
};

// Whether a disk file name may name the layer's file and a file of a pull's directory.
bool isDiskName(const std::string& name);

// The referrers tag schema's tag for a manifest digest: "sha256-HEX", where a registry
// without the referrers API keeps what refers to that manifest.
std::string referrersTag(const std::string& digest);

// The texts of the image's config and manifest, and of the SBOM artifact's manifest.
std::string diskConfig(const DiskFacts& facts, const cache::oci::Descriptor& layer);
std::string diskManifest(const DiskFacts& facts, const cache::oci::Descriptor& config,
                         const cache::oci::Descriptor& layer);
std::string sbomManifest(const DiskFacts& facts, const cache::oci::Descriptor& subject,
                         const cache::oci::Descriptor& config, const cache::oci::Descriptor& sbom);

// The host tar call that writes the layer from `stageDir`, which holds disk/NAME as a
// link to the disk file: the file's bytes under disk/, owners and modes fixed, times
// set to `mtime`, so the same disk gives the same layer.
base::Command layerCommand(const std::string& stageDir, const std::string& layer, std::int64_t mtime);

// What writeDiskLayout wrote: the manifests under their tags.
struct Written {
  cache::oci::Descriptor disk;
  std::optional<cache::oci::Descriptor> sbom;
  std::string sbomTag;  // referrersTag(disk.digest)
};

// Writes into `dir` (empty) the containerDisk of `diskPath` tagged `tag` and, when
// `sbomPath` is not empty, the SBOM artifact tagged referrersTag of its manifest.
// The layer is made in `dir` too; the SBOM is linked.
base::Result<Written> writeDiskLayout(const std::string& dir, const std::string& tag, const std::string& diskPath,
                                      const std::string& sbomPath, const DiskFacts& facts);

// A pulled containerDisk, checked: manifest, config and layer against their
// digests, one tar layer, the annotations' name and digest well formed.
struct PulledDisk {
  DiskFacts facts;
  cache::oci::Descriptor manifest;
  std::string layerPath;
};
base::Result<PulledDisk> readDiskLayout(const std::string& dir, const std::string& tag);

// A pulled SBOM artifact, checked against the disk manifest it must name as subject;
// the path of its document.
base::Result<std::string> readSbomLayout(const std::string& dir, const std::string& tag,
                                         const cache::oci::Descriptor& subject);

}  // namespace oak::publish
