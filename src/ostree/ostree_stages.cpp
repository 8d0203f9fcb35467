// Placeholder until this stage is built: the type ends the build like an unknown one.
#include "builder/builder.h"

namespace oak::builder {
base::Status Builder::executeOSTreeStage(const recipe::Stage& stage, const std::string&) { return base::failf("unknown stage type: {}", stage.Type); }
base::Status Builder::executeOSTreeBootStage(const recipe::Stage& stage, const std::string&) { return base::failf("unknown stage type: {}", stage.Type); }
base::Status Builder::executeOSTreeDeployStage(const recipe::Stage& stage, const std::string&) { return base::failf("unknown stage type: {}", stage.Type); }
}  // namespace oak::builder
