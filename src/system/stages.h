#pragma once
// The stages that configure the target system: sources, apt, users, locale, timezone.

#include <string_view>

#include "stage/stage_context.h"

namespace oak::system {

base::Status runSources(stage::StageContext& ctx, const recipe::Options& options);
base::Status runApt(stage::StageContext& ctx, const recipe::Options& options);
base::Status runUsers(stage::StageContext& ctx, const recipe::Options& options);
base::Status runLocale(stage::StageContext& ctx, const recipe::Options& options);
base::Status runTimezone(stage::StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const stage::StageRow kSourcesRow;
extern const stage::StageRow kAptRow;
extern const stage::StageRow kUsersRow;
extern const stage::StageRow kLocaleRow;
extern const stage::StageRow kTimezoneRow;

// The sources stage's mirror when the recipe names none: set when the tool is
// built (from the build host's own APT sources); empty means there is no default.
std::string_view defaultMirror();

}  // namespace oak::system
