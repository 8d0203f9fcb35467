#pragma once
// Enabling systemd units in a tree without systemd on the build host: the links
// `systemctl enable` would make, read from the units' [Install] sections.

#include <optional>
#include <string>

#include "base/error.h"
#include "stage/tree_writer.h"

namespace oak::system {

// The unit's path as the installed system sees it ("/usr/lib/systemd/system/x.service"),
// looked up where systemd looks for system units; nullopt when the tree has none.
std::optional<std::string> findUnit(const stage::TreeWriter& tree, const std::string& name);

// Links `name` into /etc/systemd/system/T.wants (WantedBy=T) and T.requires
// (RequiredBy=T), makes its Alias= links and enables its Also= units the same way.
// A unit that is missing is an error; a missing Also= unit only a warning.
base::Status enableUnit(const stage::TreeWriter& tree, const std::string& name);

}  // namespace oak::system
