#pragma once
// The handlers of the commands, called by the command tree after parsing.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_tree.h"

namespace oak::cli {

// Options of the root command, accepted by every command.
struct GlobalOptions {
  bool verbose = false;
  std::string workDir;  // empty: the build's default work directory
};

struct BuildOptions {
  std::string output;
  bool clean = false;
  bool jsonOutput = false;
  bool quiet = false;
};

// The commands of the tree; the build command binds its options to `options`.
CommandDef buildCmd(const GlobalOptions& global, BuildOptions& options);
CommandDef listCmd();
CommandDef validateCmd();
CommandDef versionCmd();
CommandDef containerCmd();
// Boots a disk image under QEMU and reports how far it got (src/cli/boot_command.cpp).
CommandDef bootCmd();

base::Status runBuild(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath);
base::Status runList();
base::Status runValidate(const std::string& recipePath);
base::Status runVersion();
base::Status runContainer(const std::string& imageRef);

// True when the last path element's extension is exactly ".yml" or ".yaml".
bool isRecipeFile(std::string_view name);

}  // namespace oak::cli
