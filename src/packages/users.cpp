#include "base/runner.h"
#include "base/strings.h"
#include "packages/package_manager.h"

namespace oak::packages {

using base::Status;

Status PackageManager::CreateUser(const std::string& username, const std::string& password, const std::string& shell,
                                  const std::vector<std::string>& groups, std::int64_t uid, std::int64_t gid,
                                  const std::string& home, const std::string& comment) const {
  logger_.info("Creating user: {} (UID: {}, GID: {})", username, uid, gid);

  // An id of 0 means "not given": useradd picks one instead of making a second root.
  std::vector<std::string> argv{"useradd", "--create-home", "--shell", shell};
  if (uid != 0) argv.insert(argv.end(), {"--uid", std::to_string(uid)});
  if (gid != 0) argv.insert(argv.end(), {"--gid", std::to_string(gid)});
  argv.insert(argv.end(), {"--comment", comment, username});
  OAK_TRY_WRAP(base::runChecked(base::sudoChroot(rootfsDir_, std::move(argv))), "useradd failed");

  // useradd is given no home of its own, so an unusual one would silently not apply.
  if (!home.empty() && home != "/home/" + username)
    logger_.warn("Home directory {} of user {} is not applied; useradd chooses the home", home, username);

  if (!groups.empty()) {
    OAK_TRY_WRAP(base::runChecked(base::sudoChroot(
                     rootfsDir_, {"usermod", "--append", "--groups", base::join(groups, ","), username})),
                 "usermod failed");
  }

  if (!password.empty()) {
    // Only ever on chpasswd's stdin: never in an argument, a log line or an error.
    auto chpasswd = base::sudoChroot(rootfsDir_, {"chpasswd"});
    chpasswd.stdinData = username + ":" + password + "\n";
    OAK_TRY_WRAP(base::runChecked(chpasswd), "password setting failed");
  }

  logger_.info("User {} created successfully", username);
  return {};
}

}  // namespace oak::packages
