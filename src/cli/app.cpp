// Placeholder until the command tree is built.
#include "cli/app.h"

namespace oak::cli {
int runApp(int, char**) { return 1; }
}  // namespace oak::cli
