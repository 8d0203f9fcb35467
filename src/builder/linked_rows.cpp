#include "builder/stage_table.h"

namespace oak::builder {

// The tool's own rows are all in the table: it links no others. Kept alone in its file,
// so a program that defines linkedRows itself never pulls this one from the library.
std::span<const stage::StageRow* const> linkedRows() { return {}; }

}  // namespace oak::builder
