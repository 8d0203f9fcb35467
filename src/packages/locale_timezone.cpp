/*
 * Sets the language and the time zone of the installed system by writing its files under etc
 * through PackageManager's root-run file helpers. Only the locale part also runs a program in the
 * tree.
 */
#include "base/paths.h"
#include "base/runner.h"
#include "packages/package_manager.h"

namespace oak::packages {

using base::Status;

Status PackageManager::ConfigureLocale(const std::string& language, const std::string& defaultLocale,
                                       const std::vector<std::string>& additionalLocales) const {
  logger_.info("Configuring locale: {} (default: {})", language, defaultLocale);
  // "de_DE.UTF-8" becomes the line "de_DE.UTF-8 UTF-8". The character set is fixed, and
  // defaultLocale gets no line of its own.
  std::string localeGen = language + " UTF-8\n";
  for (const auto& locale : additionalLocales) localeGen += locale + " UTF-8\n";

  OAK_TRY_WRAP(writeFileWithSudo(base::joinPath(rootfsDir_, "etc/locale.gen"), localeGen, 0644),
               "failed to write locale.gen");
  // locale-gen reads the file just written, so it must come after it; if it fails, the default
  // locale is left alone.
  OAK_TRY_WRAP(base::runChecked(base::sudoChroot(rootfsDir_, {"locale-gen"})), "locale-gen failed");
  OAK_TRY_WRAP(writeFileWithSudo(base::joinPath(rootfsDir_, "etc/default/locale"),
                                 fmt::format("LANG={}\n", defaultLocale), 0644),
               "failed to write default locale");
  logger_.info("Locale configuration completed successfully");
  return {};
}

// "Europe/Berlin" is stored as text in etc/timezone and as a link to
// /usr/share/zoneinfo/Europe/Berlin. ln does not check that this file exists.
Status PackageManager::ConfigureTimezone(const std::string& timezone) const {
  logger_.info("Configuring timezone: {}", timezone);
  OAK_TRY_WRAP(writeFileWithSudo(base::joinPath(rootfsDir_, "etc/timezone"), timezone + "\n", 0644),
               "failed to write timezone");
  const std::string localtime = base::joinPath(rootfsDir_, "etc/localtime");
  (void)removeFileWithSudo(localtime);
  // The stored target is what the installed system sees, not a host path.
  OAK_TRY_WRAP(createSymlinkWithSudo("/usr/share/zoneinfo/" + timezone, localtime),
               "failed to create localtime symlink");
  logger_.info("Timezone configuration completed successfully");
  return {};
}

}  // namespace oak::packages
