#pragma once
// The OSTree stages: commit the tree, prepare its boot directory, set up a deployment.

#include "stage/stage_context.h"

namespace oak::ostree {

base::Status runCommit(stage::StageContext& ctx, const recipe::Options& options);
base::Status runBoot(stage::StageContext& ctx, const recipe::Options& options);
base::Status runDeploy(stage::StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const stage::StageRow kCommitRow;
extern const stage::StageRow kBootRow;
extern const stage::StageRow kDeployRow;

}  // namespace oak::ostree
