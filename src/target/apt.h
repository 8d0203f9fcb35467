#pragma once
// Packages of the tree, installed with the image's own apt-get.

#include <string>
#include <vector>

#include "base/error.h"
#include "target/tree_writer.h"

namespace oak::target {

enum class Update { No, Yes };
enum class Clean { No, Yes };

base::Status installPackages(const TreeWriter& tree, const std::vector<std::string>& packages, Update update,
                             Clean clean);

}  // namespace oak::target
