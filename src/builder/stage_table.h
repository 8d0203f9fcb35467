#pragma once
// The stage table: every stage type the tool knows, its handler and its marker.

#include <span>
#include <string_view>

#include "target/stage_context.h"

namespace oak::builder {

struct StageType {
  std::string_view type;
  target::StageHandler handler;
  std::string_view markerFile;  // written into the stage directory after success
  std::string_view markerText;
};

std::span<const StageType> stageTypes();
// The entry of `type`, or nullptr for a type the tool does not know.
const StageType* findStageType(std::string_view type);

}  // namespace oak::builder
