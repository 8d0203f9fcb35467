#include "builder/stage_table.h"

#include <array>
#include <vector>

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

std::span<const stage::StageRow* const> stageRows() {
  // Made once and never changed: the rows are fixed when the program is linked.
  static const std::vector<const stage::StageRow*> rows = [] {
    std::vector<const stage::StageRow*> all(kRows.begin(), kRows.end());
    for (const auto* row : linkedRows()) all.push_back(row);
    return all;
  }();
  return rows;
}

const stage::StageRow* findStageType(std::string_view type) {
  for (const auto* row : stageRows())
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
