#include <array>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "builder/builder.h"

namespace oak::builder {

using base::Status;

namespace {

using Handler = Status (Builder::*)(const recipe::Stage&, const std::string&);

struct StageType {
  const char* id;
  Handler handler;
};

const std::array<StageType, 12> kStageTypes{{
    {"org.millrace.debian.apt", &Builder::executeApt},
    {"org.millrace.debian.sources", &Builder::executeSources},
    {"org.millrace.debian.users", &Builder::executeUsers},
    {"org.millrace.debian.locale", &Builder::executeLocale},
    {"org.millrace.debian.timezone", &Builder::executeTimezone},
    {"org.millrace.debian.kernel", &Builder::executeKernel},
    {"org.millrace.debian.bootupd", &Builder::executeBootupd},
    {"org.millrace.debian.bootc", &Builder::executeBootc},
    {"org.millrace.debian.ostree", &Builder::executeOSTreeStage},
    {"org.millrace.debian.ostree_boot", &Builder::executeOSTreeBootStage},
    {"org.millrace.ostree_deploy", &Builder::executeOSTreeDeployStage},
    {"org.millrace.qemu", &Builder::executeQEMU},
}};

}  // namespace

Status Builder::executeStages() {
  logger_.info("Executing recipe stages");
  const size_t total = recipe_.stages.size();
  for (size_t i = 0; i < total; ++i) {
    const auto& stage = recipe_.stages[i];
    logger_.info("Executing stage {}/{}: {}", i + 1, total, stage.type);
    auto st = executeStage(stage, i);
    if (!st) {
      auto err = base::wrap(st.error(), fmt::format("stage {} ({}) failed", i + 1, stage.type));
      logger_.error("Stage execution failed:");
      logger_.error("  Stage: {}/{} ({})", i + 1, total, stage.type);
      logger_.error("  Error: {}", st.error().message());
      if (!stage.options.empty()) logger_.error("  Stage options: {}", recipe::formatMap(recipe::withoutPasswords(stage.options)));
      logger_.error("  Work directory: {}", workDir_);
      logger_.error("  Stage directory: {}/stages/{:02d}-{}", workDir_, i, stage.type);
      return std::unexpected(err);
    }
    if (base::interrupted()) return base::fail("build interrupted");
    logger_.info("Stage {} completed successfully", i + 1);
  }
  return {};
}

Status Builder::executeStage(const recipe::Stage& stage, size_t index) {
  // The type becomes a directory name: it must stay one element below "stages".
  if (!base::isSafeFileName(stage.type))
    return base::failf("invalid stage type \"{}\": not usable as a directory name", stage.type);
  std::string stageDir = base::joinPath(base::joinPath(workDir_, "stages"), fmt::format("{:02d}-{}", index, stage.type));
  OAK_TRY_WRAP(base::makeDirs(stageDir), "failed to create stage directory");
  logger_.info("Executing stage {}/{}: {}", index + 1, recipe_.stages.size(), stage.type);
  for (const auto& t : kStageTypes)
    if (stage.type == t.id) return (this->*t.handler)(stage, stageDir);
  return base::failf("unknown stage type: {}", stage.type);
}

}  // namespace oak::builder
