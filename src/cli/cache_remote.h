#pragma once
// The registry side of the stage cache on the command line: the --cache-from and
// --cache-to references, and `cache list --from REF`.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace oak::cli {

// The references given on the command line, else those of the environment variable
// `envName`; each one checked.
base::Result<std::vector<std::string>> cacheReferences(const std::vector<std::string>& given, const char* envName);

// The registry client's auth file for this user (cache::chooseAuthFile of the
// environment's REGISTRY_AUTH_FILE, XDG_RUNTIME_DIR and HOME); empty: its default.
std::string registryAuthFile();

// How long ago, as the cache listings show it: "45s", "12m", "5h", "3d".
std::string humanAge(std::int64_t seconds);

// Lists the entries a registry repository holds.
base::Status runRemoteCacheList(const std::string& reference);

}  // namespace oak::cli
