#pragma once
// The stages that prepare booting: kernel, boot-update service, bootable container.

#include <string>

#include "stage/stage_context.h"

namespace oak::boot {

base::Status runKernel(stage::StageContext& ctx, const recipe::Options& options);
base::Status runBootupd(stage::StageContext& ctx, const recipe::Options& options);
base::Status runBootc(stage::StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const stage::StageRow kKernelRow;
extern const stage::StageRow kBootupdRow;
extern const stage::StageRow kBootcRow;

// The one writer of etc/bootupd/bootupd.conf (the bootupd and OSTree stages share it):
// makes the directory, then writes `text` unless it is absent.
base::Status writeBootupdConfig(const stage::TreeWriter& tree, const std::optional<std::string>& text);

}  // namespace oak::boot
