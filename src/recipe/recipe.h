#pragma once
// The recipe model, its YAML loading and its validation.

#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::recipe {

struct Stage {
  std::string type;
  Map options;
  Map inputs;
  Map devices;
  List mounts;
};

struct OutputConfig {
  std::vector<std::string> formats;
  std::string size;
  std::string path;
};

struct Recipe {
  std::string name;
  std::string description;
  std::string baseImage;
  std::string imageVersion;
  std::vector<Stage> stages;
  OutputConfig output;
  Map metadata;

  // The five checks; the first failing one is returned.
  base::Status validate() const;
};

// Reads and parses the file, then checks name, base-image and stages.
base::Result<Recipe> loadRecipe(const std::string& recipePath);
// Parses YAML text (the file's bytes) with the same rules and checks.
base::Result<Recipe> parseRecipe(std::string_view yaml);

}  // namespace oak::recipe
