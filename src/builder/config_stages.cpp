#include "builder/config_stages.h"

#include <cstdlib>

#include "builder/builder.h"
#include "packages/users_options.h"
#include "recipe/options.h"

#ifndef OAKRUNE_DEFAULT_MIRROR
#define OAKRUNE_DEFAULT_MIRROR ""
#endif

namespace oak::builder {

using base::Status;

std::string_view defaultMirror() { return OAKRUNE_DEFAULT_MIRROR; }

Status Builder::executeApt(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing apt stage");
  auto it = stage.Options.find("packages");
  const recipe::List* list = it == stage.Options.end() ? nullptr : it->second.asList();
  if (list == nullptr || list->empty()) {
    logger_.info("No packages specified, skipping apt stage");
    return {};
  }
  auto packages = recipe::stringListOr(stage.Options, "packages");
  bool update = recipe::boolOr(stage.Options, "update", false);
  bool clean = recipe::boolOr(stage.Options, "clean", false);
  OAK_TRY_WRAP(packages_->InstallPackages(packages, update, clean), "apt execution failed");
  return writeMarker(stageDir, "apt-completed", "apt stage completed");
}

Status Builder::executeSources(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing sources stage");
  std::string mirror = recipe::stringOr(stage.Options, "mirror", std::string(defaultMirror()));
  if (mirror.empty())
    return base::fail(
        "sources configuration failed: no default mirror configured: set the stage's mirror option or build with "
        "OAKRUNE_DEFAULT_MIRROR");

  // Stays set for the rest of the run: later sources stages and every child see it.
  if (auto proxy = recipe::optString(stage.Options, "apt_cacher_ng"); proxy && !proxy->empty()) {
    ::setenv("APT_CACHER_NG_URL", proxy->c_str(), 1);
    logger_.info("apt-cacher-ng URL set from recipe: {} (optional enhancement)", *proxy);
  }

  auto components = recipe::stringListOr(stage.Options, "components");
  if (components.empty()) components = {"main", "contrib", "non-free"};
  auto additional = recipe::stringListOr(stage.Options, "additional_sources");

  OAK_TRY_WRAP(packages_->ConfigureSources(mirror, components, additional), "sources configuration failed");
  return writeMarker(stageDir, "sources-completed", "sources stage completed");
}

Status Builder::executeUsers(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing users stage");
  auto it = stage.Options.find("users");
  if (it == stage.Options.end()) {
    logger_.info("No users specified, skipping users stage");
    return writeMarker(stageDir, "users-completed", "users stage completed");
  }
  OAK_ASSIGN(auto options, packages::readUsersOptions(it->second));
  for (const auto& [name, user] : options.Users) {
    logger_.info("Creating user {} with UID: {}, GID: {}", name, user.UID, user.GID);
    const std::string shell = user.Shell.empty() ? "/bin/bash" : user.Shell;
    const std::string home = user.Home.empty() ? "/home/" + name : user.Home;
    if (auto st = packages_->CreateUser(name, user.Password, shell, user.Groups, user.UID, user.GID, home,
                                        user.Comment);
        !st)
      return base::failWrap(st.error(), fmt::format("failed to create user {}", name));
  }
  return writeMarker(stageDir, "users-completed", "users stage completed");
}

Status Builder::executeLocale(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing locale stage");
  std::string language = recipe::stringOr(stage.Options, "language", "en_US.UTF-8");
  std::string defaultLocale = recipe::stringOr(stage.Options, "default_locale", language);
  auto additional = recipe::stringListOr(stage.Options, "additional_locales");
  OAK_TRY_WRAP(packages_->ConfigureLocale(language, defaultLocale, additional), "locale configuration failed");
  return writeMarker(stageDir, "locale-completed", "locale stage completed");
}

Status Builder::executeTimezone(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing timezone stage");
  std::string timezone = recipe::stringOr(stage.Options, "timezone", "UTC");
  OAK_TRY_WRAP(packages_->ConfigureTimezone(timezone), "timezone configuration failed");
  return writeMarker(stageDir, "timezone-completed", "timezone stage completed");
}

}  // namespace oak::builder
