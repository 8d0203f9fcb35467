/*
 * Installs packages with apt-get inside the tree, through sudo and chroot, so the tree's own
 * apt-get and package sources are used. InstallPackages drives the three steps below it, and the
 * first one to fail ends the run.
 */
#include "base/runner.h"
#include "base/strings.h"
#include "packages/package_manager.h"

namespace oak::packages {

using base::Status;

// No non-interactive front-end is set: the tree's own apt configuration decides.
Status PackageManager::InstallPackages(const std::vector<std::string>& packages, bool update, bool clean) const {
  logger_.info("Installing packages: {}", base::formatList(packages));
  if (packages.empty()) {
    logger_.info("No packages to install");
    return {};
  }
  // The lists come first because apt-get install looks packages up in them. An empty request has
  // returned by now, so it neither updates nor cleans.
  if (update) OAK_TRY_WRAP(updatePackageLists(), "failed to update package lists");
  OAK_TRY_WRAP(installPackages(packages), "failed to install packages");
  if (clean) OAK_TRY_WRAP(cleanPackageCache(), "failed to clean package cache");
  logger_.info("Package installation completed successfully");
  return {};
}

Status PackageManager::updatePackageLists() const {
  logger_.info("Updating package lists");
  OAK_TRY_WRAP(base::runChecked(base::sudoChroot(rootfsDir_, {"apt-get", "update"})), "apt-get update failed");
  logger_.info("Package lists updated successfully");
  return {};
}

Status PackageManager::installPackages(const std::vector<std::string>& packages) const {
  logger_.info("Installing {} packages", packages.size());
  // -y answers the prompts, as no one is there to; recommended packages stay out unless named.
  std::vector<std::string> argv{"apt-get", "install", "-y", "--no-install-recommends"};
  argv.insert(argv.end(), packages.begin(), packages.end());
  OAK_TRY_WRAP(base::runChecked(base::sudoChroot(rootfsDir_, std::move(argv))), "apt-get install failed");
  logger_.info("Successfully installed {} packages", packages.size());
  return {};
}

Status PackageManager::cleanPackageCache() const {
  logger_.info("Cleaning package cache");
  // Deletes the downloaded package files, not the package lists, and runs only after a successful
  // install.
  OAK_TRY_WRAP(base::runChecked(base::sudoChroot(rootfsDir_, {"apt-get", "clean"})), "apt-get clean failed");
  logger_.info("Package cache cleaned successfully");
  return {};
}

}  // namespace oak::packages
