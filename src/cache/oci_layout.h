#pragma once
// A cache entry as an OCI image in an OCI layout directory, the form the registry
// client copies to and from a registry: the config blob is the entry's record, the
// first layer its archive, the second tar's snapshot; the manifest's annotations
// name the key, the entry's id, its parent and the chain below it, the archive's
// checksum and the tool version. A pulled layout is read back only after every blob
// matched its digest and size and the archive its checksum.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/store.h"

namespace oak::cache::oci {

inline constexpr const char* kManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kConfigType = "application/vnd.oakrune.stage-cache.config.v1+json";
inline constexpr const char* kArchiveType = "application/vnd.oci.image.layer.v1.tar";
inline constexpr const char* kSnapshotType = "application/vnd.oakrune.stage-cache.snapshot.v1";

inline constexpr const char* kKey = "org.oakrune.cache.key";
inline constexpr const char* kId = "org.oakrune.cache.id";
inline constexpr const char* kParent = "org.oakrune.cache.parent";
inline constexpr const char* kParentId = "org.oakrune.cache.parent-id";
inline constexpr const char* kChain = "org.oakrune.cache.chain";
inline constexpr const char* kChecksum = "org.oakrune.cache.xxh128";
inline constexpr const char* kToolVersion = "org.oakrune.tool.version";

// An ancestor of an entry: its key and id.
using Link = std::pair<std::string, std::string>;

// What a registry holds for one entry.
struct Artifact {
  Entry entry;              // key, id, parent, info, size, checksum, created
  std::vector<Link> chain;  // the entries below it, the whole tree first
  std::string toolVersion;
};

struct Digests {
  std::string sha256;  // "sha256:HEX"
  std::string xxh128;  // HEX, as the store records it; empty unless asked for
  std::int64_t size = 0;  // of the file that was read
};

enum class WithChecksum { No, Yes };

// "sha256:HEX" of a text (the manifest and config blobs).
std::string digestOfText(const std::string& text);

// Reads the file once for both digests.
base::Result<Digests> digestFile(const std::string& path, WithChecksum checksum);

// The manifest's JSON text for an artifact whose archive and snapshot have these
// digests and sizes, and the config blob it names (built by configOf).
std::string configOf(const Artifact& artifact);
std::string manifestOf(const Artifact& artifact, const std::string& configText, const Digests& archive,
                       std::int64_t archiveSize, const Digests& snapshot, std::int64_t snapshotSize);

// Writes an OCI layout in `dir` (which must exist and be empty) holding `artifact`
// under `tag`; the archive and snapshot are linked, not copied.
base::Status writeLayout(const std::string& dir, const std::string& tag, const Artifact& artifact,
                         const std::string& archivePath, const std::string& snapshotPath);

// The parts every layout this tool writes or reads is made of (the cache entries
// above, the disk images of src/publish): blobs under blobs/sha256, an index naming
// manifests by tag.
struct Descriptor {
  std::string mediaType;
  std::string digest;  // "sha256:HEX"
  std::int64_t size = 0;
};
// Makes DIR/blobs/sha256.
base::Status makeBlobDir(const std::string& dir);
// The blob's path in a layout.
std::string blobPath(const std::string& dir, const std::string& digest);
// A file as a blob: linked, not copied (the client reads through the link).
base::Result<Descriptor> linkBlob(const std::string& dir, const std::string& path, const std::string& mediaType);
// A text as a blob.
base::Result<Descriptor> textBlob(const std::string& dir, const std::string& text, const std::string& mediaType);
// index.json naming each manifest by its tag, and the oci-layout file.
base::Status writeIndex(const std::string& dir, const std::vector<std::pair<std::string, Descriptor>>& tagged);
// The manifest tagged `tag` in a layout, checked against its digest and size; its descriptor too.
base::Result<std::pair<std::string, Descriptor>> readTagged(const std::string& dir, const std::string& tag);
// The blob a descriptor names in a layout, checked: a regular file of its size and digest.
base::Result<Digests> checkBlob(const std::string& dir, const Descriptor& descriptor,
                                WithChecksum checksum = WithChecksum::No);
// "sha256:HEX" and nothing else (the hex names a file).
bool isDigest(const std::string& digest);

// A layout the registry client pulled, checked blob by blob.
struct Pulled {
  Artifact artifact;
  std::string archivePath;
  std::string snapshotPath;
};
base::Result<Pulled> readLayout(const std::string& dir, const std::string& tag);

// The artifact a manifest describes, from its annotations alone (no blob read):
// what a look-up learns before anything is pulled.
base::Result<Artifact> artifactOfManifest(const std::string& manifestText);

}  // namespace oak::cache::oci
