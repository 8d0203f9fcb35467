#pragma once
// The recipe model and its YAML loading; recipe/checked_recipe.h checks one.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::recipe {

// A stage's options, as the recipe gives them.
using Options = Map;

struct Stage {
  std::string type;
  Options options;
  std::string id{};  // optional: the name a variant changes this stage's options by
};

// One entry of output.partitions, as written; recipe/partitions.h reads it.
struct PartitionConfig {
  std::string type{};
  std::string mountpoint{};  // empty: the type's own
  std::string fs{};          // empty: the type's default
  std::string size{};        // a size, or "min"
  std::string label{};
  std::string options{};     // its fstab entry's
  bool grow = false;
  bool verity = false;       // the root only: read-only, checked by dm-verity
};

struct OutputConfig {
  std::vector<std::string> formats;
  std::string size;      // empty: the default image size
  std::string boot;      // "hybrid" (empty), "bios", "uefi" or "uki"
  bool compress = false;  // qcow2 with zstd compression
  bool loopless = false;  // build the image without loop devices or mounts
  std::optional<bool> growRoot = std::nullopt;  // absent: on exactly when a cloud-init stage is there
  // output.secure_boot: the PEM key and certificate that sign the boot loader and each
  // unified kernel image, as written (relative to the recipe); empty when not asked for.
  struct SecureBoot {
    std::string key;
    std::string certificate;
    bool given = false;  // the mapping is there, even if a field is missing
  } secureBoot{};
  std::vector<PartitionConfig> partitions{};     // empty: the default layout
  std::string push{};  // a registry reference: the qcow2 image goes there as a containerDisk after the build
};

struct Recipe {
  std::string name;
  std::string description;
  std::string baseImage;
  std::string imageVersion;
  std::string architecture;  // empty: amd64
  std::vector<Stage> stages;
  OutputConfig output;
  Value tests{};  // the "tests" section as written; recipe/test_options.h reads it
  std::string variant{};  // the variant merged in, empty for the base recipe
  std::vector<std::pair<std::string, std::string>> variables{};  // each variable's value used
};

// Which variant and which variable values a load applies (recipe/expand.h).
struct Selection;

// Reads and parses the file, then checks name, base-image and stages.
base::Result<Recipe> loadRecipe(const std::string& recipePath);
base::Result<Recipe> loadRecipe(const std::string& recipePath, const Selection& selection);
// Parses YAML text (the file's bytes) with the same rules and checks.
base::Result<Recipe> parseRecipe(std::string_view yaml);
// With a variant merged and the variables replaced: a variant's name is NAME-VARIANT.
base::Result<Recipe> parseRecipe(std::string_view yaml, const Selection& selection);
// The names under `variants:`, in the file's order (none: the recipe has one image).
base::Result<std::vector<std::string>> loadVariantNames(const std::string& recipePath);

}  // namespace oak::recipe
