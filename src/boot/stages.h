#pragma once
// The stages that prepare booting: kernel, boot-update service, bootable container.

#include <string>

#include "target/stage_context.h"

namespace oak::boot {

base::Status runKernel(target::StageContext& ctx, const recipe::Options& options);
base::Status runBootupd(target::StageContext& ctx, const recipe::Options& options);
base::Status runBootc(target::StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const target::StageRow kKernelRow;
extern const target::StageRow kBootupdRow;
extern const target::StageRow kBootcRow;

// The one writer of etc/bootupd/bootupd.conf (the bootupd and OSTree stages share it):
// makes the directory, then writes `text` unless it is absent.
base::Status writeBootupdConfig(const target::TreeWriter& tree, const std::optional<std::string>& text);

}  // namespace oak::boot
