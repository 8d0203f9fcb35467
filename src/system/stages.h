#pragma once
// The stages that configure the target system: sources, apt, users, locale, timezone.

#include <string_view>

#include "stage/stage_context.h"

namespace oak::system {

base::Status runSources(StageContext& ctx, const recipe::Options& options);
base::Status runApt(StageContext& ctx, const recipe::Options& options);
base::Status runUsers(StageContext& ctx, const recipe::Options& options);
base::Status runLocale(StageContext& ctx, const recipe::Options& options);
base::Status runTimezone(StageContext& ctx, const recipe::Options& options);

// Their rows in the stage table.
extern const StageRow kSourcesRow;
extern const StageRow kAptRow;
extern const StageRow kUsersRow;
extern const StageRow kLocaleRow;
extern const StageRow kTimezoneRow;

// The sources stage's mirror when the recipe names none: set when the tool is
// built (from the build host's own APT sources); empty means there is no default.
std::string_view defaultMirror();

}  // namespace oak::system
