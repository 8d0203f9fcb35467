/*
 * Carries out the configuration stages of a build: apt packages, package sources, users, locale
 * and time zone. Each method reads its options from the stage's map, fills in defaults and passes
 * the values to packages_, which does the actual work on the system being built. packages_ is
 * dereferenced without a check, so it has to be set before any of these methods gets that far. A
 * completion marker is written into stageDir only after the packages_ calls have succeeded; a
 * failure returns first, wrapped with the stage's name.
 */
#include "builder/config_stages.h"

#include <cstdlib>

#include "builder/builder.h"
#include "packages/users_options.h"
#include "recipe/options.h"

#ifndef OAKRUNE_DEFAULT_MIRROR
// Lets the code compile when the build passes no mirror; executeSources tests the result for
// emptiness before using it.
#define OAKRUNE_DEFAULT_MIRROR ""
#endif

namespace oak::builder {

using base::Status;

std::string_view defaultMirror() { return OAKRUNE_DEFAULT_MIRROR; }

Status Builder::executeApt(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing apt stage");
  auto it = stage.options.find("packages");
  const recipe::List* list = it == stage.options.end() ? nullptr : it->second.asList();
  // A missing option and an empty list both end the stage as a success here, before packages_ is
  // touched.
  if (list == nullptr || list->empty()) {
    logger_.info("No packages specified, skipping apt stage");
    return {};
  }
  auto packages = recipe::stringListOr(stage.options, "packages");
  bool update = recipe::boolOr(stage.options, "update", false);
  bool clean = recipe::boolOr(stage.options, "clean", false);
  OAK_TRY_WRAP(packages_->InstallPackages(packages, update, clean), "apt execution failed");
  return writeMarker(stageDir, "apt-completed", "apt stage completed");
}

Status Builder::executeSources(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing sources stage");
  std::string mirror = recipe::stringOr(stage.options, "mirror", std::string(defaultMirror()));
  if (mirror.empty())
    return base::fail(
        "sources configuration failed: no default mirror configured: set the stage's mirror option or build with "
        "OAKRUNE_DEFAULT_MIRROR");

  // Stays set for the rest of the run: later sources stages and every child see it.
  if (auto proxy = recipe::optString(stage.options, "apt_cacher_ng"); proxy && !proxy->empty()) {
    ::setenv("APT_CACHER_NG_URL", proxy->c_str(), 1);
    logger_.info("apt-cacher-ng URL set from recipe: {} (optional enhancement)", *proxy);
  }

  auto components = recipe::stringListOr(stage.options, "components");
  // ConfigureSources is never handed an empty component list: a recipe that names none gets these
  // three.
  if (components.empty()) components = {"main", "contrib", "non-free"};
  auto additional = recipe::stringListOr(stage.options, "additional_sources");

  OAK_TRY_WRAP(packages_->ConfigureSources(mirror, components, additional), "sources configuration failed");
  return writeMarker(stageDir, "sources-completed", "sources stage completed");
}

Status Builder::executeUsers(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing users stage");
  auto it = stage.options.find("users");
  if (it == stage.options.end()) {
    logger_.info("No users specified, skipping users stage");
    return writeMarker(stageDir, "users-completed", "users stage completed");
  }
  // All entries are read before the first account is made, so an options error leaves no user half
  // way through the list.
  OAK_ASSIGN(auto options, packages::readUsersOptions(it->second));
  // The first user that fails ends the stage: those before it are not undone, and no marker is
  // written.
  for (const auto& [name, user] : options.users) {
    logger_.info("Creating user {} with UID: {}, GID: {}", name, user.uid, user.gid);
    const std::string shell = user.shell.empty() ? "/bin/bash" : user.shell;
    // Empty fields count as unset: a user "alice" without a home gets /home/alice, and one without
    // a shell gets /bin/bash.
    const std::string home = user.home.empty() ? "/home/" + name : user.home;
    if (auto st = packages_->CreateUser(name, user.password, shell, user.groups, user.uid, user.gid, home,
                                        user.comment);
        !st)
      return base::failWrap(st.error(), fmt::format("failed to create user {}", name));
  }
  return writeMarker(stageDir, "users-completed", "users stage completed");
}

Status Builder::executeLocale(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing locale stage");
  std::string language = recipe::stringOr(stage.options, "language", "en_US.UTF-8");
  // Falls back to the language already resolved, not to a fixed locale: with language
  // "de_DE.UTF-8" alone, both values are de_DE.UTF-8, and with neither option both are
  // en_US.UTF-8.
  std::string defaultLocale = recipe::stringOr(stage.options, "default_locale", language);
  auto additional = recipe::stringListOr(stage.options, "additional_locales");
  OAK_TRY_WRAP(packages_->ConfigureLocale(language, defaultLocale, additional), "locale configuration failed");
  return writeMarker(stageDir, "locale-completed", "locale stage completed");
}

Status Builder::executeTimezone(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing timezone stage");
  std::string timezone = recipe::stringOr(stage.options, "timezone", "UTC");
  OAK_TRY_WRAP(packages_->ConfigureTimezone(timezone), "timezone configuration failed");
  return writeMarker(stageDir, "timezone-completed", "timezone stage completed");
}

}  // namespace oak::builder
