#pragma once
// What a stage handler may use: the tree (through its TreeWriter), its own stage
// directory, the work directory and the logger. Handlers never see the Builder.

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "recipe/recipe.h"
#include "repro/ids.h"
#include "target/tree_writer.h"

namespace oak::target {

struct StageContext {
  const TreeWriter& tree;
  std::string stageDir;
  std::string workDir;
  const base::Logger& logger;
  // A handler that found nothing to do clears this: the stage then leaves no marker.
  bool wantMarker = true;
  // Set with SOURCE_DATE_EPOCH: what a stage would draw at random is derived from it.
  std::optional<repro::Seed> seed{};
};

using StageHandler = base::Status (*)(StageContext&, const recipe::Options&);

}  // namespace oak::target
