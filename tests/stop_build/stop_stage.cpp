// The tool as the integration tests run it: every row of its own, and one more, a
// stage that stops the build where it stands. A test ends a build after the stages
// it looks at with it, and nothing the tool ships can do that.
#include <array>

#include "base/error.h"
#include "builder/stage_table.h"

namespace oak::builder {
namespace {

// Fails at once and touches nothing. Like every stage that keeps files in the work
// directory, it ends a cached prefix, so the stages before it are stored.
base::Status stop(stage::StageContext&, const recipe::Options&) { return base::fail("the build stops here"); }

const stage::StageRow kStopRow{"org.millrace.test.stop", &stop, "stop-completed", "stop stage completed", {},
                               stage::CacheRule::EndsPrefix};
const std::array kLinked{&kStopRow};

}  // namespace

std::span<const stage::StageRow* const> linkedRows() { return kLinked; }

}  // namespace oak::builder
