// `oakrune push IMAGE-FILE REF` and `oakrune pull REF DIR`: disk images to and from
// a registry as containerDisks, their SBOMs beside them.
#include <fmt/format.h>

#include <memory>

#include "base/logger.h"
#include "base/run_host.h"
#include "cli/cache_remote.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "publish/registry.h"

namespace oak::cli {

namespace {

// Sends one image file and prints what was pushed. REF and the epoch are read first, so a
// malformed one ends the command before anything is sent.
base::Status runPush(const std::vector<std::string>& args) {
  // The command is declared with ArgCount::Any, so this check is what makes args[0] and args[1]
  // valid to read.
  if (args.size() != 2) return base::failf("push takes IMAGE-FILE and REF, got {} argument(s)", args.size());
  OAK_ASSIGN(const publish::ImageRef ref, publish::parseImageRef(args[1]));
  OAK_ASSIGN(const auto epoch, base::RunHost::fromEnvironment().epoch());
  const base::Logger logger(base::Level::Warning);
  OAK_ASSIGN(const publish::Pushed pushed, publish::push(args[0], ref, registryAuthFile(), epoch, logger));
  // pushed.disk is printed again below as the SBOM's subject, so the two lines can be matched by
  // it.
  writeOut(fmt::format("pushed {} {}\n", ref.text(), pushed.disk));
  // An empty sbom means that there is none to report, and the output stays at one line.
  if (!pushed.sbom.empty())
    writeOut(fmt::format("pushed {}:{} {} (SBOM, subject {})\n", ref.repo.text(), pushed.sbomTag, pushed.sbom,
                         pushed.disk));
  return {};
}

// The arguments are the other way round from push: the reference comes first, the target directory
// second. A failure in publish::pull returns before the first line is written, so printed output
// stands for a finished pull.
base::Status runPull(const std::vector<std::string>& args) {
  if (args.size() != 2) return base::failf("pull takes REF and DIR, got {} argument(s)", args.size());
  OAK_ASSIGN(const publish::ImageRef ref, publish::parseImageRef(args[0]));
  const base::Logger logger(base::Level::Warning);
  OAK_ASSIGN(const publish::Pulled pulled, publish::pull(ref, args[1], registryAuthFile(), logger));
  // One line for the disk and a second for the SBOM if there is one; the sha256 follows the disk
  // after a space.
  writeOut(fmt::format("{} {}\n", pulled.disk, pulled.sha256));
  if (!pulled.sbom.empty()) writeOut(fmt::format("{} (SBOM)\n", pulled.sbom));
  return {};
}

}  // namespace

// No options and no captured state: run is a plain function, so unlike planCmd this definition
// refers to no object that must outlive it.
CommandDef pushCmd() {
  return CommandDef{
      .name = "push",
      .use = "push IMAGE-FILE REF",
      .shortHelp = "Push a qcow2 image to a registry as a containerDisk, with its SBOM",
      .longHelp = "Push a qcow2 disk image to a registry as a containerDisk: an OCI image with one\n"
                  "layer holding disk/NAME.qcow2 (owner 107:107, mode 0440), the file's sha256 in\n"
                  "the manifest's annotations. NAME.spdx.json beside the image goes with it as an\n"
                  "OCI artifact whose subject is that manifest, tagged sha256-HEX of the manifest's\n"
                  "digest (the referrers tag schema). skopeo does the copy: credentials come from\n"
                  "its auth file (skopeo login), never from the command line. REF is\n"
                  "HOST[:PORT]/REPOSITORY[:TAG]; the tag defaults to latest.\n\n"
                  "Examples:\n"
                  "  oakrune push output/minimal.qcow2 registry.example/fleet/minimal:13\n"
                  "  oakrune pull registry.example/fleet/minimal:13 disks/",
      .args = ArgCount::Any,
      .argHint = ArgHint::Files,
      .options = {},
      .run = runPush,
      .usageOnFailure = false};
}

CommandDef pullCmd() {
  return CommandDef{
      .name = "pull",
      .use = "pull REF DIR",
      .shortHelp = "Pull a containerDisk and its SBOM from a registry into a directory",
      .longHelp = "Pull a containerDisk that oakrune push wrote into DIR: DIR/NAME.qcow2, checked\n"
                  "against the sha256 its manifest names, and DIR/NAME.spdx.json, the SBOM found\n"
                  "under the referrers tag of that manifest (a warning when none refers to it).\n"
                  "Credentials come from skopeo's auth file.\n\n"
                  "Example:\n"
                  "  oakrune pull registry.example/fleet/minimal:13 disks/",
      .args = ArgCount::Any,
      .argHint = ArgHint::Files,
      .options = {},
      .run = runPull,
      .usageOnFailure = false};
}

}  // namespace oak::cli
