#pragma once
// Builder: one build of one recipe: its work directory, the stage loop, the final
// image and the clean-up. What the stages do lives in their own subsystems.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "container/runtime.h"
#include "disk/image.h"
#include "recipe/recipe.h"
#include "target/tree_writer.h"

namespace oak::builder {

struct BuildResult {
  bool success = false;
  std::string imagePath;
  std::vector<disk::ImageFile> images;  // every requested format
  std::map<std::string, std::string> metadata;  // recipe_name, base_image, work_dir
};

inline constexpr const char* kDefaultWorkDir = "/tmp/oakrune-build";

// Writes a stage's completion marker ("failed to create placeholder: cause").
base::Status writeMarker(const std::string& stageDir, std::string_view file, std::string_view text);

class Builder {
 public:
  // An empty workDir means kDefaultWorkDir.
  Builder(const recipe::Recipe& recipe, const std::string& workDir, base::Level logLevel);

  base::Result<BuildResult> build();
  base::Status cleanup();

  const std::string& workDir() const { return workDir_; }
  std::string rootfs() const;

  // Pipeline steps.
  base::Status setupWorkDir();
  base::Status checkDiskSpace();
  base::Status extractBaseContainer();
  base::Status executeStages();
  base::Status executeStage(const recipe::Stage& stage, size_t index);

 private:
  const recipe::Recipe& recipe_;
  std::string workDir_;
  base::Logger logger_;
  container::ContainerProcessor container_;
  std::optional<target::TreeWriter> tree_;  // set once the base image is unpacked
};

}  // namespace oak::builder
