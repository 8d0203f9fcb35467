#pragma once
// The OSTree stages: commit the tree, prepare its boot directory, set up a deployment.

#include "stage/stage_context.h"

namespace oak::ostree {

base::Status runCommit(system::StageContext& ctx, const recipe::Options& options);
base::Status runBoot(system::StageContext& ctx, const recipe::Options& options);
base::Status runDeploy(system::StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const system::StageRow kCommitRow;
extern const system::StageRow kBootRow;
extern const system::StageRow kDeployRow;

}  // namespace oak::ostree
