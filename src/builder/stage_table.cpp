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

const system::StageRow* findStageType(std::string_view type) {
  for (const auto* row : kRows)
    if (row->type == type) return row;
  return nullptr;
}

recipe::Findings checkRecipe(const recipe::Recipe& recipe) {
  return recipe::checkRecipe(recipe, [](std::string_view type) -> const recipe::StageRules* {
    const auto* row = findStageType(type);
    return row ? &row->rules : nullptr;
  });
}

}  // namespace oak::builder
