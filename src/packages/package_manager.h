#pragma once
// PackageManager: changes the root file system as root (files, apt, sources,
// locale, timezone, users). Every privileged path goes through tree-confined
// resolution, so links in a base image cannot lead outside the tree.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/paths.h"

namespace oak::packages {

struct User {
  std::string password;
  std::string shell;
  std::vector<std::string> groups;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string home;
  std::string comment;
};

struct UsersOptions {
  std::map<std::string, User> users;
};

// Whether a write sets the mode on a file that was already there (the package
// configuration does) or leaves it as it was (the stages that write unit files).
enum class ExistingFileMode { Set, Keep };

class PackageManager {
 public:
  // NewPackageManager.
  PackageManager(std::string rootfsDir, std::string workDir, base::Level logLevel);

  const std::string& rootfsDir() const { return rootfsDir_; }
  const base::Logger& logger() const { return logger_; }

  // Privileged primitives; `path` is a host path inside rootfsDir.
  base::Status writeFileWithSudo(const std::string& path, std::string_view content, mode_t mode,
                                 ExistingFileMode existing = ExistingFileMode::Set) const;
  base::Status removeFileWithSudo(const std::string& path) const;
  base::Status createSymlinkWithSudo(const std::string& target, const std::string& linkPath) const;
  // mkdir -p with privilege, confined to the tree (used by stages writing into it).
  base::Status makeDirsWithSudo(const std::string& path, mode_t mode = 0755) const;
  base::Status chmodWithSudo(const std::string& path, mode_t mode) const;

  base::Status InstallPackages(const std::vector<std::string>& packages, bool update, bool clean) const;
  base::Status updatePackageLists() const;
  base::Status installPackages(const std::vector<std::string>& packages) const;
  base::Status cleanPackageCache() const;

  base::Status ConfigureSources(const std::string& mirror, const std::vector<std::string>& components,
                                const std::vector<std::string>& additionalSources) const;
  std::string detectAptCacherNG() const;
  bool isAptCacherNGAvailable(const std::string& url) const;
  static std::string convertToAptCacherNG(const std::string& originalURL, const std::string& cacheURL);

  base::Status ConfigureLocale(const std::string& language, const std::string& defaultLocale,
                               const std::vector<std::string>& additionalLocales) const;
  base::Status ConfigureTimezone(const std::string& timezone) const;

  base::Status CreateUser(const std::string& username, const std::string& password, const std::string& shell,
                          const std::vector<std::string>& groups, std::int64_t uid, std::int64_t gid,
                          const std::string& home, const std::string& comment) const;

 private:
  // The one place a host path in the tree is resolved with the tree as "/".
  base::Result<std::string> inTree(const std::string& path, base::FinalLink final) const;

  base::Logger logger_;
  std::string rootfsDir_;
  std::string workDir_;
};

}  // namespace oak::packages
