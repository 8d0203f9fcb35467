#pragma once
// Builder: owns one build of one recipe, its work directory and its pipeline.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "container/container_processor.h"
#include "packages/package_manager.h"
#include "recipe/recipe.h"

namespace oak::builder {

struct BuildResult {
  bool success = false;
  std::string imagePath;
  std::map<std::string, std::string> metadata;  // recipe_name, base_image, work_dir
};

inline constexpr const char* kDefaultWorkDir = "/tmp/oakrune-build";
inline constexpr std::int64_t kBootableImageSize = 5368709120;  // 5 GiB

// Size text ("5G", "512MB", "100") to bytes.
base::Result<std::int64_t> parseSize(std::string_view size);

class Builder {
 public:
  // NewBuilder. An empty workDir means kDefaultWorkDir.
  Builder(const recipe::Recipe& recipe, const std::string& workDir, base::Level logLevel);

  base::Result<BuildResult> build();
  base::Status cleanup();

  // Accessors for stage handlers that live outside this class (OSTree stages).
  const recipe::Recipe& recipe() const { return recipe_; }
  const std::string& workDir() const { return workDir_; }
  const base::Logger& logger() const { return logger_; }
  const std::map<std::string, std::string>& artifacts() const { return artifacts_; }
  std::map<std::string, std::string>& artifacts() { return artifacts_; }
  const packages::PackageManager* packages() const { return packages_.get(); }
  const std::string& loopDevice() const { return loopDevice_; }

  // Pipeline steps.
  base::Status setupWorkDir();
  base::Status checkDiskSpace();
  base::Status extractBaseContainer();
  base::Status executeStages();
  base::Status executeStage(const recipe::Stage& stage, size_t index);
  base::Result<std::string> createFinalImage();

  // Writes a stage's completion marker ("failed to create placeholder: %w").
  base::Status writeMarker(const std::string& stageDir, std::string_view file, std::string_view text) const;

  // Configuration stages.
  base::Status executeApt(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeSources(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeUsers(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeLocale(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeTimezone(const recipe::Stage& stage, const std::string& stageDir);

  // Kernel stage.
  base::Status executeKernel(const recipe::Stage& stage, const std::string& stageDir);
  base::Result<std::vector<std::string>> findKernelFiles(const std::string& rootfs) const;
  base::Status copyKernelFileWithSudo(const std::string& source, const std::string& bootDir) const;
  base::Status writeFileWithSudo(const std::string& path, std::string_view content) const;
  base::Status generateInitramfs(const std::string& rootfs, const std::string& kernelVersion) const;

  // Boot service stages.
  base::Status executeBootupd(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeBootc(const recipe::Stage& stage, const std::string& stageDir);

  // OSTree stages (implemented in ostree/).
  base::Status executeOSTreeStage(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeOSTreeBootStage(const recipe::Stage& stage, const std::string& stageDir);
  base::Status executeOSTreeDeployStage(const recipe::Stage& stage, const std::string& stageDir);

  // QEMU stage and image files.
  base::Status executeQEMU(const recipe::Stage& stage, const std::string& stageDir);
  base::Status createQEMUImage(const std::string& format, const std::string& size, const std::string& filename,
                               const std::string& stageDir);
  base::Status createRawImage(const std::string& outputFile, std::int64_t sizeBytes);
  base::Status createQcow2Image(const std::string& outputFile, std::int64_t sizeBytes);
  base::Status createVmdkImage(const std::string& outputFile, std::int64_t sizeBytes);
  base::Status createVdiImage(const std::string& outputFile, std::int64_t sizeBytes);

  // Disk image.
  base::Status createBootableImage(const std::string& rootfsPath, const std::string& outputPath);
  base::Status setupMinimalBootableSystem(const std::string& mountPoint);

 private:
  const recipe::Recipe& recipe_;
  std::string workDir_;
  base::Logger logger_;
  std::string buildID_;
  std::map<std::string, std::string> artifacts_;
  container::ContainerProcessor container_;
  std::unique_ptr<packages::PackageManager> packages_;
  std::string loopDevice_;
};

}  // namespace oak::builder
