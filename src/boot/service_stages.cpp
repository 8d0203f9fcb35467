/*
 * Writes the configuration and systemd units of bootupd and bootc into an image's tree; the two
 * programs themselves are not run here. Each stage reads its options with defaults, writes its
 * configuration, then makes the systemd directory and writes its unit there, returning at the
 * first failed write. The rows at the end tie each stage function to its identifier and its
 * accepted options. The stages share the unit mode and directory mode but no changing state.
 */
#include "base/paths.h"
#include "boot/stages.h"
#include "recipe/options.h"

namespace oak::boot {

using base::Status;

namespace {

// Type=oneshot is what permits two ExecStart lines: they run in order, and a failing first one
// stops the second. Wants= pulls the other services in without requiring them and sets no order,
// so After= has to name them as well.
constexpr std::string_view kBootupdService =
    "[Unit]\n"
    "Description=Bootupd Update Management Service\n"
    "After=network.target ostree-boot.service bootc.service\n"
    "Wants=ostree-boot.service bootc.service\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "RemainAfterExit=yes\n"
    "ExecStart=/usr/bin/bootupd status\n"
    "ExecStart=/usr/bin/bootupd check-update\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// A timer with no Unit= starts the service of the same name, so this text depends on being written
// as bootupd.timer beside bootupd.service. The random delay of up to 300 seconds puts the boot
// trigger between 5 and 10 minutes after boot.
constexpr std::string_view kBootupdTimer =
    "[Unit]\n"
    "Description=Bootupd Auto-Update Timer\n"
    "After=network.target\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=5min\n"
    "OnUnitActiveSec=1h\n"
    "RandomizedDelaySec=300\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// Ordered after ostree-boot.service, and bootupd's unit is ordered after this one, so when all
// three start together the sequence is ostree-boot, bootc, bootupd.
constexpr std::string_view kBootcService =
    "[Unit]\n"
    "Description=Bootc Boot Management Service\n"
    "After=network.target ostree-boot.service\n"
    "Wants=ostree-boot.service\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "RemainAfterExit=yes\n"
    "ExecStart=/usr/bin/bootc status\n"
    "ExecStart=/usr/bin/bootc apply\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Pins the length of each unit text at compile time, without the terminating zero. An edit that
// changes a length fails the build until the number here is changed too.
static_assert(kBootupdService.size() == 349);
static_assert(kBootupdTimer.size() == 166);
static_assert(kBootcService.size() == 306);

constexpr mode_t kDirMode = 0755;
// A unit or configuration file the image already had keeps its mode.
constexpr stage::WriteMode kUnitMode{.mode = 0644, .existing = stage::ExistingFileMode::Keep};

}  // namespace

Status writeBootupdConfig(const stage::TreeWriter& tree, const std::optional<std::string>& text) {
  OAK_TRY_WRAP(tree.makeDirs("etc/bootupd", kDirMode), "failed to create bootupd config directory");
  // Absent text still leaves the directory behind, whereas a present but empty string writes an
  // empty file.
  if (!text) return {};
  OAK_TRY_WRAP(tree.writeFile("etc/bootupd/bootupd.conf", *text, kUnitMode), "failed to write bootupd config");
  return {};
}

// The tree belongs to root after extraction, so directories and files go in
// through the privileged, tree-confined primitives rather than the tool's own rights.
Status runBootupd(stage::StageContext& ctx, const recipe::Options& opts) {
  const auto& logger = ctx.logger;
  logger.info("Executing bootupd stage");
  const std::string configFile = recipe::stringOr(opts, "config_file", "/etc/bootupd/config.yaml");
  const std::string updateMethod = recipe::stringOr(opts, "update_method", "atomic");
  const std::string deploymentSource = recipe::stringOr(opts, "deployment_source", "ostree");
  // Used twice: printed into the configuration as true or false, and deciding below whether the
  // timer is written.
  const bool autoUpdate = recipe::boolOr(opts, "auto_update", false);
  logger.info("Bootupd configuration: config={}, update={}, source={}, auto_update={}", configFile, updateMethod,
              deploymentSource, autoUpdate);

  // With no options given, the first lines read "update_method: atomic", "deployment_source:
  // ostree" and "auto_update: false". The ostree section is fixed text that no option changes.
  const std::string config = fmt::format(
      "# Bootupd configuration for oakrune\nupdate_method: {}\ndeployment_source: {}\nauto_update: {}\n"
      "ostree:\n  enabled: true\n  repository: /ostree/repo\n  branch: main\n  deployment_type: atomic\n",
      updateMethod, deploymentSource, autoUpdate);
  OAK_TRY(writeBootupdConfig(ctx.tree, config));
  logger.info("Bootupd configuration written");

  // Relative to the tree's root, hence no leading slash; the paths given to the tree's methods in
  // both stages follow this form.
  const std::string systemdDir = "etc/systemd/system";
  OAK_TRY_WRAP(ctx.tree.makeDirs(systemdDir, kDirMode), "failed to create systemd directory");
  OAK_TRY_WRAP(ctx.tree.writeFile(base::joinPath(systemdDir, "bootupd.service"), kBootupdService, kUnitMode),
               "failed to write bootupd service");
  logger.info("Bootupd systemd service written");

  // When false, no timer is written, and one already in the tree is not removed.
  if (autoUpdate) {
    OAK_TRY_WRAP(ctx.tree.writeFile(base::joinPath(systemdDir, "bootupd.timer"), kBootupdTimer, kUnitMode),
                 "failed to write bootupd timer");
    logger.info("Bootupd auto-update timer written");
  }
  return {};
}

Status runBootc(stage::StageContext& ctx, const recipe::Options& opts) {
  const auto& logger = ctx.logger;
  logger.info("Executing bootc stage");
  const std::string configFile = recipe::stringOr(opts, "config_file", "/etc/bootc/config.yaml");
  const std::string deploymentType = recipe::stringOr(opts, "deployment_type", "atomic");
  const std::string bootMethod = recipe::stringOr(opts, "boot_method", "ostree");
  // A missing option becomes an empty string, so the configuration keeps its kernel_args key with
  // nothing after it.
  const std::string kernelArgs = recipe::optString(opts, "kernel_args").value_or("");
  logger.info("Bootc configuration: config={}, deployment={}, boot={}, kernel_args={}", configFile, deploymentType,
              bootMethod, kernelArgs);

  // This stage makes its own directory, as the shared writer above serves only bootupd's file.
  OAK_TRY_WRAP(ctx.tree.makeDirs("etc/bootc", kDirMode), "failed to create bootc config directory");
  const std::string config = fmt::format(
      "# Bootc configuration for oakrune\ndeployment_type: {}\nboot_method: {}\nkernel_args: {}\n"
      "ostree:\n  enabled: true\n  deployment_source: ostree\n",
      deploymentType, bootMethod, kernelArgs);
  OAK_TRY_WRAP(ctx.tree.writeFile("etc/bootc/config.yaml", config, kUnitMode), "failed to write bootc config");
  logger.info("Bootc configuration written");

  const std::string systemdDir = "etc/systemd/system";
  OAK_TRY_WRAP(ctx.tree.makeDirs(systemdDir, kDirMode), "failed to create systemd directory");
  OAK_TRY_WRAP(ctx.tree.writeFile(base::joinPath(systemdDir, "bootc.service"), kBootcService, kUnitMode),
               "failed to write bootc service");
  logger.info("Bootc systemd service written");
  return {};
}

namespace {
// The names and kinds here must agree with what runBootupd reads: an option added there needs its
// rule here.
constexpr recipe::OptionRule kBootupdOptions[] = {
    {"config_file", recipe::OptionKind::Text},
    {"update_method", recipe::OptionKind::Text},
    {"deployment_source", recipe::OptionKind::Text},
    {"auto_update", recipe::OptionKind::Boolean},
};
constexpr recipe::OptionRule kBootcOptions[] = {
    {"config_file", recipe::OptionKind::Text},
    {"deployment_type", recipe::OptionKind::Text},
    {"boot_method", recipe::OptionKind::Text},
    {"kernel_args", recipe::OptionKind::Text},
};
}  // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// stages.h is what lets the stage table refer to these rows.
const stage::StageRow kBootupdRow{"org.millrace.debian.bootupd", &runBootupd, "bootupd-completed",
                                   "bootupd stage completed", {kBootupdOptions}, stage::CacheRule::KeptInPrefix};
const stage::StageRow kBootcRow{"org.millrace.debian.bootc", &runBootc, "bootc-completed", "bootc stage completed",
                                 {kBootcOptions}, stage::CacheRule::KeptInPrefix};

}  // namespace oak::boot
