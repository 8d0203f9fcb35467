// The tree after the recipe's stages, for a look into it (`oakrune shell`): the same
// steps as the start of a build, and the same cache.
#include "builder/builder.h"
#include "builder/stage_table.h"
#include "builder/steps.h"

namespace oak::builder {

base::Result<std::string> Builder::buildStages() {
  currentStep_ = stepName(Step::WorkDirectory);
  OAK_TRY_WRAP(setupWorkDir(), "failed to setup work directory");
  currentStep_ = stepName(Step::Recipe);
  OAK_ASSIGN(facts_.seed, repro::seedOfRun(recipe_, settings_.host));
  currentStep_ = stepName(Step::Extract);
  status_.show("extract");
  OAK_TRY_WRAP(timed("extract", [&] { return extractBaseContainer(); }), "failed to extract base container");
  OAK_TRY_WRAP(timed("stages", [&] { return executeStages(); }), "stage execution failed");
  currentStep_.clear();
  return layout_.rootfs();
}

}  // namespace oak::builder
