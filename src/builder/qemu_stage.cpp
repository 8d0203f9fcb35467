// The qemu stage: one empty disk image per requested format in the output folder.
#include "builder/builder.h"
#include "recipe/options.h"

namespace oak::builder {

namespace {

// An absent, non-list or empty "formats" means raw; a list of nothing but
// non-strings is a real (empty) choice and makes no image at all.
std::vector<std::string> formatList(const recipe::Map& options) {
  auto it = options.find("formats");
  if (it == options.end()) return {"raw"};
  const auto* list = it->second.asList();
  if (!list || list->empty()) return {"raw"};
  return *recipe::optStringList(options, "formats");
}

}  // namespace

base::Status Builder::executeQEMU(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing QEMU stage");
  const auto formats = formatList(stage.options);
  const std::string size = recipe::stringOr(stage.options, "size", "5G");
  const std::string filename = recipe::stringOr(stage.options, "filename", "oakrune");
  for (const auto& format : formats) {
    if (auto st = createQEMUImage(format, size, filename, stageDir); !st)
      return base::failWrap(st.error(), fmt::format("failed to create {} image", format));
  }
  return writeMarker(stageDir, "qemu-completed", "qemu stage completed");
}

}  // namespace oak::builder
