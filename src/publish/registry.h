#pragma once
// Disk images to and from a registry: `oakrune push` and `oakrune pull`. skopeo
// moves the OCI layout container_disk.h writes, so registries.conf, TLS settings and
// the auth file apply as for any image, and this tool never sees a credential.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "cache/remote.h"

namespace oak::publish {

// HOST[:PORT]/PATH[:TAG]; the tag defaults to "latest". No digest, no credentials.
struct ImageRef {
  cache::Reference repo;
  std::string tag;
  std::string text() const { return repo.text() + ":" + tag; }
};
base::Result<ImageRef> parseImageRef(std::string_view text);

// The one line a failed client call gets: a refused login says so and names where
// the credentials come from (never what they are).
std::string clientFailure(std::string_view what, const ImageRef& ref, const std::string& output,
                          const std::string& authFile);

struct Pushed {
  std::string disk;  // the containerDisk's manifest digest
  std::string sbom;  // the SBOM artifact's, or empty when there was no SBOM
  std::string sbomTag;
};

// Pushes the qcow2 file `image` (and NAME.spdx.json beside it, when there is one) to
// `ref`. `epoch`, when set, is the layer's time (else the file's modification time).
base::Result<Pushed> push(const std::string& image, const ImageRef& ref, const std::string& authFile,
                          std::optional<std::int64_t> epoch, const base::Logger& logger);

struct Pulled {
  std::string disk;  // DIR/NAME.qcow2
  std::string sbom;  // DIR/NAME.spdx.json, or empty when no SBOM refers to it
  std::string sha256;
};

// Pulls `ref` into `dir`: the disk file, checked against the digest its manifest
// names, and the SBOM found under the referrers tag of that manifest.
base::Result<Pulled> pull(const ImageRef& ref, const std::string& dir, const std::string& authFile,
                          const base::Logger& logger);

}  // namespace oak::publish
