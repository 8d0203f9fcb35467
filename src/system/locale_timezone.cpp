/*
 * Sets the locale and the time zone of the tree being built, as two separate stages. Each run
 * function reads its options with defaults, then does its work in a lambda that returns at the
 * first failing step, and the wrapper around the call puts the stage's own failure text over that
 * step's error. Files go through the context's tree writer, and locale-gen is run as a program of
 * the tree. The rows at the end tie each run function to its stage type and its option rules.
 */
#include "base/runner.h"
#include "recipe/options.h"
#include "system/stages.h"

namespace oak::system {

using base::Status;

Status runLocale(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing locale stage");
  const std::string language = recipe::stringOr(options, "language", "en_US.UTF-8");
  // Falls back to the language: a recipe with only language "de_DE.UTF-8" also gets
  // LANG=de_DE.UTF-8.
  const std::string defaultLocale = recipe::stringOr(options, "default_locale", language);
  const auto additional = recipe::stringListOr(options, "additional_locales");

  auto configure = [&]() -> Status {
    ctx.logger.info("Configuring locale: {} (default: {})", language, defaultLocale);
    // Each line of locale.gen is a locale name and its character set, and the set is fixed here:
    // "en_US.UTF-8" becomes "en_US.UTF-8 UTF-8".
    std::string localeGen = language + " UTF-8\n";
    for (const auto& locale : additional) localeGen += locale + " UTF-8\n";
    const stage::WriteMode mode{.mode = 0644};
    OAK_TRY_WRAP(ctx.tree.writeFile("etc/locale.gen", localeGen, mode), "failed to write locale.gen");
    OAK_ASSIGN(auto localeGenCommand, ctx.tree.program({"locale-gen"}, base::Network::NotNeeded));
    // locale-gen reads the list written above, so that write has to come first. If it fails, the
    // lambda returns here and etc/default/locale is left as it was.
    OAK_TRY(base::runStep(localeGenCommand, "locale-gen failed"));
    OAK_TRY_WRAP(ctx.tree.writeFile("etc/default/locale", fmt::format("LANG={}\n", defaultLocale), mode),
                 "failed to write default locale");
    ctx.logger.info("Locale configuration completed successfully");
    return {};
  };
  OAK_TRY_WRAP(configure(), "locale configuration failed");
  return {};
}

Status runTimezone(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing timezone stage");
  const std::string timezone = recipe::stringOr(options, "timezone", "UTC");

  auto configure = [&]() -> Status {
    ctx.logger.info("Configuring timezone: {}", timezone);
    // The zone is recorded twice, as a name and as a link: for "Europe/Berlin" this file holds
    // that text and etc/localtime points to /usr/share/zoneinfo/Europe/Berlin.
    OAK_TRY_WRAP(ctx.tree.writeFile("etc/timezone", timezone + "\n", {.mode = 0644}), "failed to write timezone");
    (void)ctx.tree.remove("etc/localtime");
    // The stored target is what the installed system sees, not a host path.
    OAK_TRY_WRAP(ctx.tree.symlink("/usr/share/zoneinfo/" + timezone, "etc/localtime"),
                 "failed to create localtime symlink");
    ctx.logger.info("Timezone configuration completed successfully");
    return {};
  };
  OAK_TRY_WRAP(configure(), "timezone configuration failed");
  return {};
}

namespace {
constexpr recipe::OptionRule kLocaleOptions[] = {
    {"language", recipe::OptionKind::Text},
    {"default_locale", recipe::OptionKind::Text},
    {"additional_locales", recipe::OptionKind::TextList},
};
constexpr recipe::OptionRule kTimezoneOptions[] = {{"timezone", recipe::OptionKind::Text}};
}  // namespace

const stage::StageRow kLocaleRow{"org.millrace.debian.locale", &runLocale, "locale-completed", "locale stage completed",
                          {kLocaleOptions}, stage::CacheRule::KeptInPrefix};
const stage::StageRow kTimezoneRow{"org.millrace.debian.timezone", &runTimezone, "timezone-completed",
                            "timezone stage completed", {kTimezoneOptions}, stage::CacheRule::KeptInPrefix};

}  // namespace oak::system
