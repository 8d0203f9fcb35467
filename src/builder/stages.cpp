// The stage loop: one directory per stage, dispatch through the stage table, markers.
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "boot/loader.h"
#include "boot/uki.h"
#include "recipe/partitions.h"
#include "builder/builder.h"
#include "builder/steps.h"
#include "builder/stage_table.h"
#include "system/apt.h"
#include "system/machine_identity.h"
#include "system/sources.h"
#include "system/ssh_access.h"

namespace oak::builder {

std::string stageStepName(size_t index, std::string_view type) {
  // Index 2 with type "a.kernel" gives "stage 3 (a.kernel)": the type stays whole here, unlike in
  // the live status.
  return fmt::format("{} {} ({})", stepName(Step::Stage), index + 1, type);
}

using base::Status;

// Goes through the recipe in order and stops at the first failure. With firstStage_ 2 and five
// stages, 0 and 1 are recorded as restored and 2 to 4 are run.
Status Builder::executeStages() {
  logger_.info("Executing recipe stages");
  const size_t total = recipe_.stages.size();
  // The second bound matters when firstStage_ is past the end of the recipe: the loop stops at the
  // last stage and the next loop runs nothing.
  for (size_t i = 0; i < firstStage_ && i < total; ++i) {
    stageTimes_.push_back({recipe_.stages[i].type, 0.0, true, cache_.sourceOf(i), false, cache_.keyOf(i)});
    // A restored stage tells the later steps what it would have told them had it run.
    noteFacts(recipe_.stages[i]);
  }
  for (size_t i = firstStage_; i < total; ++i) {
    const auto& stage = recipe_.stages[i];
    logger_.info("Executing stage {}/{}: {}", i + 1, total, stage.type);
    // Stays set when the stage fails, so the failure can be traced to it; buildStages clears it
    // only after the whole loop succeeds.
    currentStep_ = stageStepName(i, stage.type);
    logger_.debug("Stage {}/{} ({}) starts at {:.1f} s", i + 1, total, stage.type, secondsSince(buildStart_));
    // A type shows by its last dotted element: "kernel" for the kernel stage.
    status_.show(fmt::format("[{}/{}] {}", i + 1, total, stage.type.substr(stage.type.rfind('.') + 1)));
    cache_.beforeStage();
    const auto started = Clock::now();
    auto st = executeStage(stage, i);
    // Recorded before the result is looked at, so a failed stage is also in the list, as its last
    // entry.
    stageTimes_.push_back({stage.type, secondsSince(started), false, "", !st, cache_.keyOf(i)});
    if (!st) {
      auto err = base::wrap(st.error(), fmt::format("stage {} ({}) failed", i + 1, stage.type));
      logger_.error("Stage execution failed:");
      logger_.error("  Stage: {}/{} ({})", i + 1, total, stage.type);
      logger_.error("  Error: {}", st.error().message());
      if (!stage.options.empty())
        logger_.error("  Stage options: {}", recipe::formatMap(recipe::withoutPasswords(stage.options)));
      logger_.error("  Work directory: {}", layout_.root());
      logger_.error("  Stage directory: {}", layout_.stageDir(i, stage.type));
      return std::unexpected(err);
    }
    // An interrupt can arrive while a stage still returns success. Checking here, ahead of
    // afterStage, ends the build without passing that stage to the cache as completed.
    if (base::interrupted()) return base::fail(base::interruptMessage());
    cache_.afterStage(i);
    logger_.info("Stage {} completed successfully", i + 1);
  }
  return {};
}

// Does nothing without a tree. The steps go to cache_.finish as one callable, and the first that
// fails ends it with its error.
Status Builder::finishTree() {
  if (!tree_) return {};
  return cache_.finish([&]() -> Status {
    OAK_TRY_WRAP(system::removeHostKeys(*tree_), "failed to remove SSH host keys");
    OAK_TRY(system::resetMachineIdentity(*tree_));
    // Before the sources leave the build's proxy: these may install a package.
    if (recipe_.output.growRoot.value_or(facts_.growRoot) || recipe::layoutGrows(recipe_)) {
      // An explicit output.growRoot wins over the fact noted by the stages, but not over the
      // layout: false with a growing layout still installs the package.
      auto installed = system::installMissing(*tree_, std::span(&system::kSystemdRepart, 1), system::Clean::Yes);
      if (!installed) return base::failWrap(installed.error(), "output.grow_root: failed to install systemd-repart");
    }
    if (recipe::layoutVerity(recipe_)) {
      auto installed = system::installMissing(*tree_, std::span(&system::kVeritysetup, 1), system::Clean::Yes);
      if (!installed) return base::failWrap(installed.error(), "verity: failed to install cryptsetup-bin");
    }
    const auto arch = recipe::architectureOf(recipe_);
    // A recipe that boots a UKI never gets the GRUB step; without a UKI, it runs only for an
    // architecture whose EFI loader comes from the tree.
    if (recipe::bootsUki(recipe_.output))
      OAK_TRY_WRAP(boot::installBootTools(*tree_, arch), "output.boot uki: failed to install ukify and systemd-boot");
    else if (recipe::factsOf(arch).efiLoaderFromTree)
      OAK_TRY_WRAP(boot::ensureTreeGrub(*tree_, arch), "failed to prepare the boot loader");
    OAK_TRY(system::pointSourcesAtTheMirror(*tree_, recipe_));
    // Last: no program of the image runs on the tree after this, so the build host's
    // resolver is never bound over the file written here.
    return system::resetHostIdentity(*tree_, system::imageHostName(facts_.hostName, recipe_.name),
                                     facts_.staticDns ? system::ResolvConf::Keep : system::ResolvConf::Reset);
  });
}

// Called for restored and freshly run stages alike, in recipe order, so facts_ is filled before
// finishTree reads it. An unknown type or a row without a facts function is passed over silently.
void Builder::noteFacts(const recipe::Stage& stage) {
  const stage::StageRow* row = findStageType(stage.type);
  if (row && row->facts && tree_) row->facts(*tree_, stage.options, facts_);
}

Status Builder::executeStage(const recipe::Stage& stage, size_t index) {
  // The type becomes a directory name: it must stay one element below "stages".
  if (!base::isSafeFileName(stage.type))
    return base::failf("invalid stage type \"{}\": not usable as a directory name", stage.type);
  const std::string stageDir = layout_.stageDir(index, stage.type);
  OAK_TRY_WRAP(base::makeDirs(stageDir), "failed to create stage directory");
  logger_.info("Executing stage {}/{}: {}", index + 1, recipe_.stages.size(), stage.type);
  const stage::StageRow* type = findStageType(stage.type);
  if (!type) return base::failf("unknown stage type: {}", stage.type);
  if (!tree_) return base::fail("root file system not set up");
  stage::StageContext ctx{.tree = *tree_, .stageDir = stageDir, .work = layout_, .logger = logger_,
                           .sandbox = settings_.host.sandbox};
  ctx.seed = facts_.seed;
  ctx.recipe = &recipe_;
  ctx.arch = recipe::architectureOf(recipe_);
  // A failing handler returns here, so it adds no facts and leaves no marker.
  OAK_TRY(type->handler(ctx, stage.options));
  noteFacts(stage);
  // Read after the handler has had ctx: with the flag off, the stage still succeeds but no marker
  // is written.
  if (!ctx.wantMarker) return {};
  return writeMarker(stageDir, type->markerFile, type->markerText);
}

}  // namespace oak::builder
