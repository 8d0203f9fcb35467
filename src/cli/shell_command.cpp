// `oakrune shell RECIPE`: a shell, or one command, in a scratch copy of the tree as it
// is after one of the recipe's stages, taken from the stage cache (built first where
// it is missing). The copy goes when the shell exits, unless --keep names its place.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "base/files.h"
#include "base/paths.h"
#include "base/privilege.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/temp_dir.h"
#include "builder/builder.h"
#include "builder/stage_table.h"
#include "cli/cache_commands.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "recipe/recipe.h"
#include "system/tree_shell.h"

namespace oak::cli {

namespace {

struct ShellOptions {
  std::string stage;  // 1-based; empty: the last
  std::string keep;   // the scratch tree's place, kept; empty: a temporary one
  BuildOptions build;  // the build's options that apply: the stage cache's
};

base::Result<size_t> stageNumber(const std::string& text, size_t count) {
  if (text.empty()) return count;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > count)
    return base::failf("invalid --stage \"{}\": want a stage number from 1 to {}", text, count);
  return n;
}

base::Status runShell(const GlobalOptions& global, const ShellOptions& o, const std::vector<std::string>& args,
                      int& exitStatus) {
  const std::string& recipePath = args.front();
  const std::vector<std::string> command(args.begin() + 1, args.end());
  auto loaded = recipe::loadRecipe(recipePath);
  if (!loaded) return base::failWrap(loaded.error(), "failed to load recipe");
  recipe::Recipe recipe = *loaded;
  auto whole = builder::checkRecipe(std::move(*loaded), printWarning);
  if (!whole) return base::failWrap(whole.error(), "recipe validation failed");
  OAK_ASSIGN(const size_t stage, stageNumber(o.stage, recipe.stages.size()));
  if (!o.keep.empty()) {
    struct stat st{};
    if (::lstat(o.keep.c_str(), &st) == 0) return base::failf("--keep {}: already exists", o.keep);
    if (!base::exists(base::dirName(base::absolutePath(o.keep))))
      return base::failf("--keep {}: its directory does not exist", o.keep);
  }
  OAK_TRY_WRAP(base::requireSandbox(), "shell failed");
  base::RunHost host = base::RunHost::fromEnvironment();
  OAK_ASSIGN(auto mode, base::choosePrivilege(global.privilege, host.privilegeRequest));
  auto privilege = base::PrivilegeSession::start(mode);
  if (!privilege) return base::failWrap(privilege.error(), "shell failed");
  host.withPrivilege(*privilege);

  // The stages after N take no part: their keys are not needed, nor their work.
  recipe.stages.resize(stage);
  // The first N stages of a checked recipe pass the same check; its warnings were told.
  auto cut = builder::checkRecipe(std::move(recipe));
  if (!cut) return base::failWrap(cut.error(), "recipe validation failed");
  OAK_ASSIGN(auto cacheSettings, cacheSettingsOf(o.build, cut->recipe().stages.size()));
  builder::Builder builder(*cut, global.workDir, global.verbose ? base::Level::Debug : base::Level::Info,
                           {.liveStatus = ::isatty(STDERR_FILENO) == 1, .host = host});
  builder.setCache(std::move(cacheSettings));
  writeErr(fmt::format("🔧 The tree after stage {} of {}\n", stage, recipePath));
  auto tree = builder.buildStages();
  if (!tree) return base::failWrap(tree.error(), fmt::format("failed to make the tree after stage {}", stage));

  // A copy, so that nothing done in it reaches the work tree, whose state the cache records.
  std::optional<base::TempDir> scratchDir;
  std::string scratch = o.keep;
  if (scratch.empty()) {
    OAK_ASSIGN(auto made, base::TempDir::create("shell", builder.workDir()));
    scratchDir.emplace(std::move(made));
    scratch = base::joinPath(scratchDir->path(), "rootfs");
  }
  // Root owns most of the copy: it goes with privilege, before the private directory around it.
  base::ScopeGuard removeCopy([&] {
    if (!o.keep.empty()) return;
    (void)base::runPrivileged(builder.host().seam, {"rm", "-rf", "--one-file-system", "--", scratch},
                              {.onInterrupt = base::OnInterrupt::RunAnyway});
  });
  OAK_TRY_WRAP(base::runPrivileged(builder.host().seam, {"cp", "-a", "--", *tree, scratch}, {.output = base::Output::CaptureCombined}),
               "failed to copy the tree");
  if (!o.keep.empty()) writeErr(fmt::format("📁 Scratch tree kept in {}\n", scratch));

  base::Logger logger(global.verbose ? base::Level::Debug : base::Level::Info);
  stage::TreeWriter writer(builder.host().seam, scratch, scratchDir ? scratchDir->path() : builder.workDir(), logger, builder.sandbox());
  OAK_ASSIGN(exitStatus, system::runTreeShell(writer, command));
  return {};
}

}  // namespace

CommandDef shellCmd(const GlobalOptions& global) {
  auto o = std::make_shared<ShellOptions>();
  auto status = std::make_shared<int>(0);
  return CommandDef{
      .name = "shell",
      .use = "shell RECIPE [-- CMD ARGS...]",
      .shortHelp = "Open a shell in the tree after a recipe's stage",
      .longHelp = "Open a shell in a scratch copy of the tree as it is after stage N of a recipe\n"
                  "(default: the last stage), in the sandbox the stages run in. The tree comes\n"
                  "from the stage cache; stages missing there are built first. The copy is removed\n"
                  "when the shell exits, unless --keep names where it stays. With -- CMD ARGS the\n"
                  "command runs instead of a shell and its exit status is the tool's.\n\n"
                  "Examples:\n"
                  "  oakrune shell recipes/minimal.yml\n"
                  "  oakrune shell --stage 2 recipes/minimal.yml -- dpkg -l systemd-sysv\n"
                  "  oakrune shell --keep /tmp/tree recipes/minimal.yml -- true",
      .args = ArgCount::Any,
      .argHint = ArgHint::Files,
      .options = {{"stage", "", "Stage N's tree (1 is the first stage; default the last)", nullptr, &o->stage, "N"},
                  {"keep", "", "Keep the scratch tree in DIR (a new directory)", nullptr, &o->keep, "DIR"},
                  {"cache-dir", "", "Stage cache directory (default $XDG_CACHE_HOME/oakrune)", nullptr,
                   &o->build.cacheDir, "DIR"},
                  {"cache-from", "", "Registry repository to read stage cache entries from (repeatable)", nullptr,
                   nullptr, "REF", &o->build.cacheFrom}},
      .run = [&global, o, status](const std::vector<std::string>& args) -> base::Status {
        if (args.empty()) return base::fail("accepts 1 arg(s), received 0");
        return runShell(global, *o, args, *status);
      },
      .usageOnFailure = false,
      .exitStatus = status};
}

}  // namespace oak::cli
