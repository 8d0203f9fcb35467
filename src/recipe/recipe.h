#pragma once
// The recipe model, its YAML loading and its validation.

#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::recipe {

struct Stage {
  std::string Type;
  Map Options;
  Map Inputs;
  Map Devices;
  List Mounts;
};

struct OutputConfig {
  std::vector<std::string> Formats;
  std::string Size;
  std::string Path;
};

struct Recipe {
  std::string Name;
  std::string Description;
  std::string BaseImage;
  std::string ImageVersion;
  std::vector<Stage> Stages;
  OutputConfig Output;
  Map Metadata;

  // The five checks; the first failing one is returned.
  base::Status Validate() const;
};

// Reads and parses the file, then checks name, base-image and stages.
base::Result<Recipe> LoadRecipe(const std::string& recipePath);
// Parses YAML text (the file's bytes) with the same rules and checks.
base::Result<Recipe> ParseRecipe(std::string_view yaml);

}  // namespace oak::recipe
