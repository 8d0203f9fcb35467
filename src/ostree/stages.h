#pragma once
// The OSTree stages: commit the tree, prepare its boot directory, set up a deployment.

#include "target/stage_context.h"

namespace oak::ostree {

base::Status runCommit(target::StageContext& ctx, const recipe::Options& options);
base::Status runBoot(target::StageContext& ctx, const recipe::Options& options);
base::Status runDeploy(target::StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const target::StageRow kCommitRow;
extern const target::StageRow kBootRow;
extern const target::StageRow kDeployRow;

}  // namespace oak::ostree
