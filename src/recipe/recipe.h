#pragma once
// The recipe model and its YAML loading; recipe/checked_recipe.h checks one.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::recipe {

// A stage's options, as the recipe gives them.
using Options = Map;

struct Stage {
  std::string type;
  Options options;
};

struct OutputConfig {
  std::vector<std::string> formats;
  std::string size;      // empty: the default image size
  std::string boot;      // "hybrid" (empty), "bios" or "uefi"
  bool compress = false;  // qcow2 with zstd compression
  bool loopless = false;  // build the image without loop devices or mounts
  std::optional<bool> growRoot = std::nullopt;  // absent: on exactly when a cloud-init stage is there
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
};

// Reads and parses the file, then checks name, base-image and stages.
base::Result<Recipe> loadRecipe(const std::string& recipePath);
// Parses YAML text (the file's bytes) with the same rules and checks.
base::Result<Recipe> parseRecipe(std::string_view yaml);

}  // namespace oak::recipe
