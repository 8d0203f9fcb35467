// Placeholder until target configuration is built.
#include "packages/package_manager.h"

namespace oak::packages {
PackageManager::PackageManager(std::string rootfsDir, std::string workDir, base::Level logLevel)
    : logger_(logLevel), rootfsDir_(std::move(rootfsDir)), workDir_(std::move(workDir)) {}
}  // namespace oak::packages
