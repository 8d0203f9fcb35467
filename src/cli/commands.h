#pragma once
// The handlers of the commands, called by the command tree after parsing.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_tree.h"
#include "recipe/expand.h"

namespace oak::cli {

// Options of the root command, accepted by every command.
struct GlobalOptions {
  bool verbose = false;
  std::string workDir;  // empty: the build's default work directory
  std::string privilege;  // auto, sudo or userns; empty: OAKRUNE_PRIVILEGE, then auto
};

// --set and --variant: which image of a recipe a command means.
struct RecipeChoice {
  std::vector<std::string> sets;      // NAME=VALUE, in the order given
  std::vector<std::string> variants;  // build takes several; validate and plan one at most
};

struct BuildOptions {
  RecipeChoice choice;
  bool allVariants = false;
  std::string jobs;  // variants built at once; empty: by cores and memory
  std::string output;
  bool clean = false;
  bool jsonOutput = false;
  bool quiet = false;
  // The stage cache.
  bool noCache = false;
  std::string refreshFrom;  // a stage number, or empty
  std::string cacheDir;     // empty: the default place
  std::vector<std::string> cacheFrom;  // registry repositories (else OAKRUNE_CACHE_FROM)
  std::vector<std::string> cacheTo;    // (else OAKRUNE_CACHE_TO)
  bool allowPlaceholder = false;  // a text placeholder instead of a failed disk image
  std::string signKey;            // PEM private key file: signs the provenance and the digests
  bool shellOnFailure = false;    // a shell in the failed stage's tree, on a terminal
  bool test = false;              // the recipe's tests in the image once it is made
  std::string secureBootKey;          // else OAKRUNE_SECURE_BOOT_KEY, else output.secure_boot.key
  std::string secureBootCertificate;  // else OAKRUNE_SECURE_BOOT_CERTIFICATE, else output.secure_boot.certificate
};

inline constexpr const char* kSecureBootKeyVariable = "OAKRUNE_SECURE_BOOT_KEY";
inline constexpr const char* kSecureBootCertificateVariable = "OAKRUNE_SECURE_BOOT_CERTIFICATE";

// The commands of the tree; the build command binds its options to `options`.
CommandDef buildCmd(const GlobalOptions& global, BuildOptions& options);
CommandDef listCmd();
CommandDef validateCmd(RecipeChoice& choice);
// Lists a recipe's images and each stage's cache key without building (src/cli/plan_command.cpp).
CommandDef planCmd(RecipeChoice& choice);
// The recipe's selection from the command line: --set values parsed, `variant` chosen.
base::Result<recipe::Selection> selectionOf(const RecipeChoice& choice, const std::string& variant);
// Several variants: each built by a child oakrune in its own work directory (src/cli/variant_builds.cpp).
base::Status runVariantBuilds(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath);
CommandDef versionCmd();
CommandDef containerCmd();
CommandDef cacheCmd();
// Boots a disk image under QEMU and reports how far it got (src/cli/boot_command.cpp).
CommandDef bootCmd();
// Checks an image against its signed provenance (src/cli/verify_command.cpp).
CommandDef verifyCmd();
// A shell (or one command) in the tree after a recipe's stage (src/cli/shell_command.cpp).
CommandDef shellCmd(const GlobalOptions& global);
// Boots an image and runs its recipe's tests in it (src/cli/test_command.cpp).
CommandDef testCmd();
// A qcow2 image to and from a registry as a containerDisk (src/cli/publish_commands.cpp).
CommandDef pushCmd();
CommandDef pullCmd();
// What `oakrune test IMAGE --recipe RECIPE` does with its defaults (`build --test`).
base::Status testImage(const std::string& image, const std::string& recipePath);

base::Status runBuild(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath);
base::Status runList();
base::Status runValidate(const std::string& recipePath, bool showLayout = false);
base::Status runVersion();
base::Status runContainer(const std::string& imageRef);

// A warning of the recipe check (a likely typo) on standard error, as one "Warning: ..." line.
void printWarning(const std::string& warning);

// True when the last path element's extension is exactly ".yml" or ".yaml".
bool isRecipeFile(std::string_view name);

}  // namespace oak::cli
