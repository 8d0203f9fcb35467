#pragma once
// The cloud-init stage: cloud-init installed when the tree lacks it, its datasources,
// default user and password rule written as one configuration file, networkd as its
// network renderer, and no instance state left, so each machine runs its first boot.

#include <string>

#include "system/cloud_init_options.h"
#include "stage/stage_context.h"

namespace oak::system {

inline constexpr const char* kCloudConfigFile = "/etc/cloud/cloud.cfg.d/90-oakrune.cfg";

// The text of kCloudConfigFile for `options` (YAML).
std::string cloudConfigText(const CloudInitOptions& options);

base::Status runCloudInit(stage::StageContext& ctx, const recipe::Options& options);
extern const stage::StageRow kCloudInitRow;

}  // namespace oak::system
