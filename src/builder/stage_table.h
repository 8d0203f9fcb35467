#pragma once
// The stage table: every stage type the tool knows, one row each (system::StageRow).
// The build dispatches through it, validate checks options by it and the cache reads
// from it which stages stay in a cached prefix.

#include <span>
#include <string_view>

#include "recipe/validate.h"
#include "system/stage_context.h"

namespace oak::builder {

// The row of `type`, or nullptr for a type the tool does not know.
const system::StageRow* findStageType(std::string_view type);

// validate's checks with the table's rules (recipe::checkRecipe).
recipe::Findings checkRecipe(const recipe::Recipe& recipe);

}  // namespace oak::builder
