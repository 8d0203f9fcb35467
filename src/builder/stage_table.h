#pragma once
// The stage table: every stage type the tool knows, one row each (stage::StageRow).
// The build dispatches through it, validate checks options by it and the cache reads
// from it which stages stay in a cached prefix.

#include <span>
#include <string_view>

#include "recipe/checked_recipe.h"
#include "stage/stage_context.h"

namespace oak::builder {

// Every row, one per stage type the tool knows: its own, then the linked ones.
std::span<const stage::StageRow* const> stageRows();

// Rows a program adds to the table when it is linked, never while it runs. The tool
// links none (builder/linked_rows.cpp); a test build of it links a file that defines
// this function instead, so that definition is the one taken from the library.
std::span<const stage::StageRow* const> linkedRows();

// The row of `type`, or nullptr for a type the tool does not know.
const stage::StageRow* findStageType(std::string_view type);

// The table's rules as the recipe check looks them up.
const recipe::StageRules* stageRules(std::string_view type);

// The one recipe check (recipe::check) with the table's rules.
base::Result<recipe::CheckedRecipe> checkRecipe(recipe::Recipe recipe, const recipe::WarningSink& warn = {});

}  // namespace oak::builder
