#pragma once
// Reproducible builds: with SOURCE_DATE_EPOCH set, every identity a build would draw
// at random (file system and partition UUIDs, the ext4 hash seed, the FAT volume id,
// password salts) is derived from the recipe and the epoch instead, so a rebuild
// gives the same bytes while two recipes or two epochs still differ.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/run_host.h"
#include "recipe/recipe.h"

namespace oak::repro {

// What the derived identities of one build come from.
struct Seed {
  std::string text;    // the recipe's identity and the epoch
  std::int64_t epoch = 0;
};

// The seed of `recipe` for `epoch`.
Seed seedFor(const recipe::Recipe& recipe, std::int64_t epoch);
// The seed from the run's SOURCE_DATE_EPOCH; absent when it is not set.
base::Result<std::optional<Seed>> seedOfRun(const recipe::Recipe& recipe, const base::RunHost& host);

// A UUID (version 4 form) for `purpose` ("root-fs", "gpt-disk", ...).
std::string derivedUuid(const Seed& seed, std::string_view purpose);
// A FAT volume id, "XXXX-XXXX" in upper-case hex.
std::string derivedVolumeId(const Seed& seed, std::string_view purpose);
// 16 characters of crypt's salt alphabet [./0-9A-Za-z].
std::string derivedSalt(const Seed& seed, std::string_view purpose);

// The password's hash as crypt(5) writes it, yescrypt as the shadow tools choose by
// default, with a salt derived from the seed and `user`: a rebuild stores the same line.
base::Result<std::string> passwordHash(std::string_view password, const Seed& seed, std::string_view user);

}  // namespace oak::repro
