/*
 * Runs the image's own apt-get through the sandbox command that TreeWriter::program builds, and
 * decides when it needs to run. Every call passes through aptGet; installPackages strings up to
 * three of them together, in the order update, install, clean, and stops at the first failure. Two
 * paths lead there: runApt takes the packages from the recipe's options, while installMissing
 * works them out by looking for program paths in the tree. hasDownloadedPackages runs nothing and
 * only reads the archive directory.
 */
#include "system/apt.h"

#include <dirent.h>

#include <algorithm>

#include "base/files.h"
#include "base/owners.h"
#include "base/runner.h"
#include "base/strings.h"
#include "recipe/options.h"
#include "system/stages.h"

namespace oak::system {

using base::Status;

namespace {

// The sandbox starts with a clean environment: variables the maintainer scripts
// are to see go in through the tree's own env.
Status aptGet(const stage::TreeWriter& tree, std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
  args.insert(args.begin(), "apt-get");
  // Each insert goes to the front, so the argv is built backwards: {"install"} with {"A=1"}
  // becomes env A=1 apt-get install. With no variables env is left out.
  if (!environment.empty()) {
    args.insert(args.begin(), environment.begin(), environment.end());
    args.insert(args.begin(), "env");
  }
  OAK_ASSIGN(auto command, tree.program(std::move(args), base::Network::Needed));
  OAK_TRY(base::runStep(command));
  return {};
}

}  // namespace

// No non-interactive front-end is set: the tree's own apt configuration decides.
Status installPackages(const stage::TreeWriter& tree, const std::vector<std::string>& packages, Update update, Clean clean,
                       const std::vector<std::string>& environment) {
  const auto& logger = tree.logger();
  logger.info("Installing packages: {}", base::formatList(packages));
  // This comes before the update, so an empty list runs no apt-get at all, even when an update or
  // a clean was asked for.
  if (packages.empty()) {
    logger.info("No packages to install");
    return {};
  }
  if (update == Update::Yes) {
    logger.info("Updating package lists");
    if (auto st = aptGet(tree, {"update"}); !st)
      return base::failWrap(base::wrap(st.error(), "apt-get update failed"), "failed to update package lists");
    logger.info("Package lists updated successfully");
  }
  logger.info("Installing {} packages", packages.size());
  std::vector<std::string> args{"install", "-y", "--no-install-recommends"};
  args.insert(args.end(), packages.begin(), packages.end());
  // Only the install gets the caller's variables; update and clean run without them.
  if (auto st = aptGet(tree, std::move(args), environment); !st)
    return base::failWrap(base::wrap(st.error(), "apt-get install failed"), "failed to install packages");
  logger.info("Successfully installed {} packages", packages.size());
  if (clean == Clean::Yes) {
    logger.info("Cleaning package cache");
    if (auto st = aptGet(tree, {"clean"}); !st)
      return base::failWrap(base::wrap(st.error(), "apt-get clean failed"), "failed to clean package cache");
    logger.info("Package cache cleaned successfully");
  }
  logger.info("Package installation completed successfully");
  return {};
}

base::Result<bool> installMissing(const stage::TreeWriter& tree, std::span<const NeededProgram> programs, Clean clean) {
  std::vector<std::string> missing;
  for (const auto& p : programs) {
    auto found = tree.resolve(p.path, base::FinalLink::Keep);
    // A path that cannot be resolved counts as missing, like one that is not there. The second
    // search keeps a package that brings several of the programs from being listed twice.
    if ((!found || !base::exists(*found)) && std::find(missing.begin(), missing.end(), p.package) == missing.end())
      missing.emplace_back(p.package);
  }
  if (missing.empty()) return false;
  // The lists are always updated first here. The paths are not looked at again afterwards: true
  // means that apt-get succeeded.
  OAK_TRY(installPackages(tree, missing, Update::Yes, clean));
  return true;
}

bool hasDownloadedPackages(const stage::TreeWriter& tree) {
  auto archives = tree.resolve("var/cache/apt/archives");
  if (!archives) return false;
  base::Dir dir(*archives);
  // A directory that cannot be resolved or opened gives the same answer as an empty one.
  if (!dir) return false;
  while (dirent* e = dir.next()) {
    std::string_view name = e->d_name;
    // The length test leaves out a file named just ".deb" (4 characters); "a.deb" (5) counts.
    if (name.size() > 4 && name.ends_with(".deb")) return true;
  }
  return false;
}

Status runApt(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing apt stage");
  auto it = options.find("packages");
  const recipe::List* list = it == options.end() ? nullptr : it->second.asList();
  // A value that is not a list is skipped just like an absent or empty one. The stage then
  // succeeds, but without asking for its marker.
  if (list == nullptr || list->empty()) {
    ctx.logger.info("No packages specified, skipping apt stage");
    ctx.wantMarker = false;
    return {};
  }
  auto packages = recipe::stringListOr(options, "packages");
  // Both default to off: unless the recipe says otherwise, the install uses the package lists
  // already in the tree and leaves the cache in place.
  auto update = recipe::boolOr(options, "update", false) ? Update::Yes : Update::No;
  auto clean = recipe::boolOr(options, "clean", false) ? Clean::Yes : Clean::No;
  OAK_TRY_WRAP(installPackages(ctx.tree, packages, update, clean), "apt execution failed");
  return {};
}

namespace {
constexpr recipe::OptionRule kAptOptions[] = {
    {"packages", recipe::OptionKind::TextList},
    {"update", recipe::OptionKind::Boolean},
    {"clean", recipe::OptionKind::Boolean},
};
}  // namespace

const stage::StageRow kAptRow{"org.millrace.debian.apt", &runApt, "apt-completed", "apt stage completed",
                       {kAptOptions}, stage::CacheRule::KeptInPrefix};

}  // namespace oak::system
