#pragma once
// Builder: one build of one recipe: its work directory, the stage loop, the final
// image and the clean-up. What the stages do lives in their own subsystems.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/host_caps.h"
#include "base/logger.h"
#include "base/run_host.h"
#include "base/work_layout.h"
#include "cache/build_cache.h"
#include "builder/cache_steps.h"
#include "builder/image_step.h"
#include "builder/progress.h"
#include "builder/work_dir.h"
#include "container/runtime.h"
#include "disk/image.h"
#include "provenance/build_provenance.h"
#include "provenance/signing.h"
#include "recipe/checked_recipe.h"
#include "sbom/image_sbom.h"
#include "stage/tree_writer.h"

namespace oak::builder {

struct BuildResult {
  std::string imagePath;
  std::vector<disk::ImageFile> images;  // every requested format
  std::optional<disk::ImageFile> sbom;  // NAME.spdx.json beside them
  std::map<std::string, std::string> sha256;  // hex digest of each of those files by path
  std::vector<disk::ImageFile> provenance;    // NAME.provenance.json, and what a signing key adds
  std::string signingKey;                     // the signing key's fingerprint, when there is one
  std::map<std::string, std::string> metadata;  // recipe_name, base_image, work_dir
  bool imageReused = false;  // the work directory's image was already made from this tree and settings
  std::vector<disk::EspDigest> bootFiles;  // a UKI image's EFI binaries on its ESP, with their digests
  std::string secureBootCertificate;       // the fingerprint of the certificate that signed them
  std::string rootHash;                    // a verified root's, from its kernel image's command line
  std::vector<disk::PartitionFacts> partitions;  // a recipe's layout; empty for the default one
};

struct BuildSettings {
  disk::Placeholder placeholder = disk::Placeholder::Refuse;
  bool liveStatus = false;  // the one-line status on standard error
  std::string recipePath = {};  // empty: no provenance is written
  const provenance::SigningKey* signingKey = nullptr;  // signs the provenance and the digests
  base::RunHost host{};  // the run's host: privilege mode, capabilities, the sandbox's environment, the epoch
  std::optional<boot::SecureBootSigner> secureBoot{};  // checked: signs systemd-boot and the kernel images
};

inline constexpr const char* kDefaultWorkDir = "/tmp/oakrune-build";

// Writes a stage's completion marker ("failed to create placeholder: cause").
base::Status writeMarker(const std::string& stageDir, std::string_view file, std::string_view text);

class Builder {
 public:
  // An empty workDir means kDefaultWorkDir.
  Builder(const recipe::CheckedRecipe& recipe, const std::string& workDir, base::Level logLevel, BuildSettings settings = {});

  // Holds the work directory (lock, journal) until the Builder goes away.
  base::Result<BuildResult> build();
  // The recipe's stages only, restored or run as build() does: no finishing steps and no
  // image. Gives the tree (the work directory's, held until the Builder goes away).
  base::Result<std::string> buildStages();
  // True when the directory was removed; a directory outside /tmp/ is kept.
  base::Result<bool> cleanup();

  // The step that is running or failed, by its name in builder/steps.h: work
  // directory, recipe, extract, "stage N (TYPE)" or disk image.
  const std::string& currentStep() const { return currentStep_; }
  const std::vector<StageTime>& stageTimes() const { return stageTimes_; }
  const std::vector<StepTime>& stepTimes() const { return stepTimes_; }

  // Before build(): how the stage cache is used (on, in the default place, by default).
  void setCache(cache::Settings settings) { cacheSettings_ = std::move(settings); }

  // After build(): how many leading stages came from the stage cache.
  size_t cachedStages() const { return firstStage_; }
  const std::string& workDir() const { return layout_.root(); }
  const base::WorkLayout& layout() const { return layout_; }
  // The environment the tree's programs run with (a sources stage may have named the proxy in it).
  const base::SandboxEnvironment& sandbox() const { return settings_.host.sandbox; }
  const base::RunHost& host() const { return settings_.host; }

  // Pipeline steps.
  base::Status setupWorkDir();
  base::Status checkDiskSpace();
  base::Status extractBaseContainer();
  base::Status executeStages();
  base::Status executeStage(const recipe::Stage& stage, size_t index);
  // After the last stage: the tree's SSH host keys and machine identity go, so no two
  // machines made from the image share them.
  base::Status finishTree();

 private:
  // What the image step made: its plan, the step that holds its receipt, and its SBOM.
  struct DescribedImage {
    std::optional<disk::ImagePlan> plan;
    std::optional<ImageStep> step;
    base::Result<sbom::Description> description = base::fail("no image");
    std::vector<disk::EspDigest> bootFiles;  // of a UKI image: read back from its ESP
  };
  // The epoch read once (the recipe was checked before the Builder was made).
  base::Status checkOnce();
  // Logs what to look at after a stage failed; the build's error.
  base::Error reportStageFailure(const base::Error& error) const;
  // The image planned, reused or made, and described by its SBOM.
  base::Result<disk::FinalImage> imageStep(DescribedImage& out);
  // The provenance beside the image, when the recipe's path is known.
  base::Result<std::optional<provenance::Written>> writeProvenanceOf(const base::Result<sbom::Description>& described);
  BuildResult resultOf(const disk::FinalImage& image, const DescribedImage& made,
                       const std::optional<provenance::Written>& provenance) const;
  // Runs one step of the build, timed under `name`; the live status line goes after it.
  template <typename Step>
  auto timed(const char* name, Step step) -> decltype(step()) {
    const auto started = Clock::now();
    auto result = step();
    stepTimes_.push_back({name, secondsSince(started)});
    status_.clear();
    return result;
  }
  // Adds what `stage` tells the later steps to the build facts.
  void noteFacts(const recipe::Stage& stage);

  BuildSettings settings_;
  // Set once the work directory is held; goes after every owner that may still run a
  // privileged step, since the host's seam tells it of their children.
  std::unique_ptr<WorkDirectory> work_;
  const recipe::CheckedRecipe& checked_;
  const recipe::Recipe& recipe_;  // checked_'s recipe
  base::WorkLayout layout_;
  base::Logger logger_;
  container::ContainerProcessor container_;
  std::optional<stage::TreeWriter> tree_;  // set once the base image is unpacked
  stage::BuildFacts facts_;              // what the stages left for the disk image step
  cache::Settings cacheSettings_;
  CacheSteps cache_;
  std::string baseDigest_;                  // as inspect gives it, for the SBOM
  size_t firstStage_ = 0;                   // stages before it came from the cache
  LiveStatus status_;
  std::string currentStep_;
  Clock::time_point buildStart_ = Clock::now();
  std::vector<StageTime> stageTimes_;
  std::vector<StepTime> stepTimes_;
};

}  // namespace oak::builder
