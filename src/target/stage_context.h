#pragma once
// What a stage handler may use: the tree (through its TreeWriter), its own stage
// directory, the work directory and the logger. Handlers never see the Builder.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "recipe/recipe.h"
#include "recipe/validate.h"
#include "target/tree_writer.h"

namespace oak::target {

struct StageContext {
  const TreeWriter& tree;
  std::string stageDir;
  std::string workDir;
  const base::Logger& logger;
  // A handler that found nothing to do clears this: the stage then leaves no marker.
  bool wantMarker = true;
};

using StageHandler = base::Status (*)(StageContext&, const recipe::Options&);

// How the stage cache treats a stage: its whole result is the tree (it stays in the
// cached prefix), or it also writes into the work directory, which an entry does not
// hold (the prefix ends before it).
enum class CacheRule { KeptInPrefix, EndsPrefix };

// One stage type: everything the builder, validate and the cache know of it. Each
// subsystem defines its rows beside their handlers; builder/stage_table.cpp lists them.
struct StageRow {
  std::string_view type;
  StageHandler handler;
  std::string_view markerFile;  // written into the stage directory after success
  std::string_view markerText;
  recipe::StageRules rules;
  CacheRule cache;
};

// The row of a stage type, or nullptr for a type the tool does not know.
using RowLookup = const StageRow* (*)(std::string_view type);

}  // namespace oak::target
