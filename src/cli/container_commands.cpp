/*
 * Holds the handlers of the version and container commands and the definitions that bind them into
 * the command tree. A handler prints through out() and reports failure by its returned status. The
 * inspection first needs a container runtime, then the image's details; either one failing ends
 * the command before any details are printed.
 */
#include "base/run_host.h"
#include "base/terminal_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "container/runtime.h"
#include "oakrune/version.h"

namespace oak::cli {

namespace {
// The manual page's FILES section names this directory in fixed text, so the two have to change
// together.
constexpr const char* kContainerInfoDir = "/tmp/oakrune-container-info";
}  // namespace

base::Status runVersion() {
  out("oakrune v{}\n", oak::kVersion);
  out("Debian-native OS image builder\n");
  out("Built with ❤️  for the Debian community\n");
  return {};
}

base::Status runContainer(const std::string& imageRef) {
  out("🔍 Inspecting container: {}\n\n", imageRef);
  // Always at info level: this command has no quiet mode of its own.
  const base::RunHost host = base::RunHost::fromEnvironment();
  container::ContainerProcessor processor(host.seam, kContainerInfoDir, base::Level::Info);
  // Asked before the inspection, so a host without podman or docker gets this message instead of a
  // failed lookup.
  if (!processor.isAvailable()) return base::fail("no container runtime (podman/docker) available");
  out("📦 Container runtime: {}\n", processor.getContainerRuntime());

  auto info = processor.getContainerInfo(imageRef);
  if (!info) return base::failWrap(info.error(), "failed to get container info");

  // Bytes are divided by 1024 twice: 157286400 prints as 150.00.
  const double mebibytes = static_cast<double>(info->size) * (1.0 / 1024) * (1.0 / 1024);
  out("\n📋 Container Information:\n");
  // Everything below is the base image's own text.
  using base::terminalSafe;
  out("   ID: {}\n", terminalSafe(info->id));
  out("   Digest: {}\n", terminalSafe(info->digest));
  out("   Size: {} bytes ({:.2f} MB)\n", info->size, mebibytes);
  out("   Created: {}\n", terminalSafe(info->created));
  out("   OS: {}\n", terminalSafe(info->os));
  out("   Architecture: {}\n", terminalSafe(info->arch));
  out("   Variant: {}\n", terminalSafe(info->variant));
  // An image without labels gets no heading at all; the layers line below follows the same rule,
  // and gives their number only.
  if (!info->labels.empty()) {
    out("\n🏷️  Labels:\n");
    for (const auto& [key, value] : info->labels) out("   {}: {}\n", terminalSafe(key), terminalSafe(value));
  }
  if (!info->layers.empty()) out("\n📚 Layers: {}\n", info->layers.size());
  out("\n✅ Container inspection completed\n");
  return {};
}

CommandDef versionCmd() {
  // The argument count stays at its default, Any, and the handler ignores the arguments it is
  // passed.
  return CommandDef{.name = "version",
                     .use = "version",
                     .shortHelp = "Show oakrune version",
                     .run = [](const std::vector<std::string>&) { return runVersion(); }};
}

CommandDef containerCmd() {
  // The handler takes args.front(), which is undefined on an empty list, so it relies on
  // ExactlyOne being enforced before it runs.
  return CommandDef{
      .name = "container",
      .use = "container [IMAGE_REF]",
      .shortHelp = "Show container image information",
      .longHelp = "Show detailed information about a container image.\n\n"
                  "This command inspects a container image and displays:\n"
                  "  • Image ID and digest\n"
                  "  • Size and creation date\n"
                  "  • Architecture and OS\n"
                  "  • Labels and metadata\n"
                  "  • Layer information",
      .args = ArgCount::ExactlyOne,
      .run = [](const std::vector<std::string>& args) { return runContainer(args.front()); }};
}

}  // namespace oak::cli
