// The stage loop: one directory per stage, dispatch through the stage table, markers.
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "builder/builder.h"
#include "builder/stage_table.h"
#include "target/machine_identity.h"
#include "target/ssh_access.h"

namespace oak::builder {

using base::Status;

Status Builder::executeStages() {
  logger_.info("Executing recipe stages");
  const size_t total = recipe_.stages.size();
  for (size_t i = 0; i < firstStage_ && i < total; ++i) stageTimes_.push_back({recipe_.stages[i].type, 0.0, true});
  for (size_t i = firstStage_; i < total; ++i) {
    const auto& stage = recipe_.stages[i];
    logger_.info("Executing stage {}/{}: {}", i + 1, total, stage.type);
    currentStep_ = fmt::format("stage {} ({})", i + 1, stage.type);
    logger_.debug("Stage {}/{} ({}) starts at {:.1f} s", i + 1, total, stage.type, secondsSince(buildStart_));
    // "org.millrace.debian.kernel" shows as "kernel".
    status_.show(fmt::format("[{}/{}] {}", i + 1, total, stage.type.substr(stage.type.rfind('.') + 1)));
    if (cache_) cache_->forgetTree();
    const auto started = Clock::now();
    auto st = executeStage(stage, i);
    stageTimes_.push_back({stage.type, secondsSince(started), false});
    if (!st) {
      auto err = base::wrap(st.error(), fmt::format("stage {} ({}) failed", i + 1, stage.type));
      logger_.error("Stage execution failed:");
      logger_.error("  Stage: {}/{} ({})", i + 1, total, stage.type);
      logger_.error("  Error: {}", st.error().message());
      if (!stage.options.empty())
        logger_.error("  Stage options: {}", recipe::formatMap(recipe::withoutPasswords(stage.options)));
      logger_.error("  Work directory: {}", workDir_);
      logger_.error("  Stage directory: {}/stages/{:02d}-{}", workDir_, i, stage.type);
      return std::unexpected(err);
    }
    if (base::interrupted()) return base::fail(base::interruptMessage());
    if (cache_) cache_->storeAfter(i, rootfs());
    logger_.info("Stage {} completed successfully", i + 1);
  }
  if (tree_) {
    const auto state = cache_ ? cache_->treeState() : std::nullopt;
    if (cache_) cache_->forgetTree();
    OAK_TRY_WRAP(target::removeHostKeys(*tree_), "failed to remove SSH host keys");
    OAK_TRY(target::resetMachineIdentity(*tree_));
    if (state) cache_->markFinished(*state);
  }
  return {};
}

Status Builder::executeStage(const recipe::Stage& stage, size_t index) {
  // The type becomes a directory name: it must stay one element below "stages".
  if (!base::isSafeFileName(stage.type))
    return base::failf("invalid stage type \"{}\": not usable as a directory name", stage.type);
  std::string stageDir =
      base::joinPath(base::joinPath(workDir_, "stages"), fmt::format("{:02d}-{}", index, stage.type));
  OAK_TRY_WRAP(base::makeDirs(stageDir), "failed to create stage directory");
  logger_.info("Executing stage {}/{}: {}", index + 1, recipe_.stages.size(), stage.type);
  const StageType* type = findStageType(stage.type);
  if (!type) return base::failf("unknown stage type: {}", stage.type);
  if (!tree_) return base::fail("root file system not set up");
  target::StageContext ctx{.tree = *tree_, .stageDir = stageDir, .workDir = workDir_, .logger = logger_};
  OAK_ASSIGN(ctx.seed, repro::seedFromEnvironment(recipe_));
  OAK_TRY(type->handler(ctx, stage.options));
  if (!ctx.wantMarker) return {};
  return writeMarker(stageDir, type->markerFile, type->markerText);
}

}  // namespace oak::builder
