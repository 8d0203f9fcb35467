#pragma once
// Packages of the tree, installed with the image's own apt-get.

#include <string>
#include <vector>

#include "base/error.h"
#include "system/tree_writer.h"

namespace oak::system {

enum class Update { No, Yes };
enum class Clean { No, Yes };

// `environment` ("NAME=VALUE") is set for apt-get and the maintainer scripts it runs.
base::Status installPackages(const TreeWriter& tree, const std::vector<std::string>& packages, Update update,
                             Clean clean, const std::vector<std::string>& environment = {});

// True when apt's archive in the tree holds a downloaded package file (*.deb).
bool hasDownloadedPackages(const TreeWriter& tree);

}  // namespace oak::system
