// The qemu stage: one empty disk image per requested format in the output folder.
#include "base/files.h"
#include "base/paths.h"
#include "disk/image.h"
#include "recipe/options.h"

namespace oak::disk {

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

base::Status runQemu(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing QEMU stage");
  const auto formats = formatList(options);
  const std::string size = recipe::stringOr(options, "size", "5G");
  const std::string filename = recipe::stringOr(options, "filename", "oakrune");
  const std::string outputDir = ctx.work.output();
  for (const auto& format : formats) {
    if (auto st = createQemuImage(format, size, filename, outputDir, ctx.logger, ctx.sandbox.shown); !st)
      return base::failWrap(st.error(), fmt::format("failed to create {} image", format));
  }
  return {};
}

namespace {
constexpr std::string_view kQemuFormats[] = {"raw", "qcow2", "vmdk", "vdi"};
constexpr recipe::OptionRule kQemuOptions[] = {
    {"formats", recipe::OptionKind::TextList, kQemuFormats},
    {"size", recipe::OptionKind::Size},
    {"filename", recipe::OptionKind::FileName},
};
}  // namespace

// Its images go to the output folder, outside the tree.
const stage::StageRow kQemuRow{"org.millrace.qemu", &runQemu, "qemu-completed", "qemu stage completed",
                                {kQemuOptions}, stage::CacheRule::EndsPrefix};

}  // namespace oak::disk
