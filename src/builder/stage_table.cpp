#include "builder/stage_table.h"

#include <array>

#include "boot/stages.h"
#include "disk/image.h"
#include "ostree/stages.h"
#include "system/cloud_init.h"
#include "system/network.h"
#include "system/stages.h"

namespace oak::builder {

namespace {

// A new stage type is one row here; the row itself lives beside its handler.
const std::array kRows{
    &system::kAptRow,       &system::kSourcesRow,   &system::kUsersRow,  &system::kLocaleRow,
    &system::kTimezoneRow,  &system::kNetworkRow,   &system::kCloudInitRow, &boot::kKernelRow,
    &boot::kBootupdRow,     &boot::kBootcRow,       &ostree::kCommitRow, &ostree::kBootRow,
    &ostree::kDeployRow,    &disk::kQemuRow,
};

}  // namespace

std::span<const system::StageRow* const> stageRows() { return kRows; }

const system::StageRow* findStageType(std::string_view type) {
  for (const auto* row : kRows)
    if (row->type == type) return row;
  return nullptr;
}

const recipe::StageRules* stageRules(std::string_view type) {
  const auto* row = findStageType(type);
  return row ? &row->rules : nullptr;
}

base::Result<recipe::CheckedRecipe> checkRecipe(recipe::Recipe recipe, const recipe::WarningSink& warn) {
  return recipe::check(std::move(recipe), stageRules, warn);
}

}  // namespace oak::builder
