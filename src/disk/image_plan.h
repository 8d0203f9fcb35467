#pragma once
// The image plan: everything the image step decides, decided once before anything is
// attached or written. The disk code makes the image from it, the boot files are
// written from its boot part, and the image record's fingerprint is its canonical
// JSON, so what is recorded is what is made.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/host_caps.h"
#include "boot/loader.h"
#include "disk/layout.h"
#include "recipe/checked_recipe.h"
#include "repro/ids.h"
#include "stage/stage_context.h"

namespace oak::disk {

struct ImagePlan {
  std::string name{};             // the recipe's: the image files are named after it
  std::string rawFile{};          // NAME.img
  std::vector<std::pair<std::string, std::string>> files{};  // each requested format and its file name, once
  bool compress = false;
  std::int64_t sizeBytes = 0;
  std::string sizeText{};         // as the recipe writes it, for the fit check's message
  Layout layout{};                // with the root in its place
  // output.partitions read, in table order (empty: the default layout). A "min" one
  // has no size until the build measures its files: the layout waits for it.
  std::vector<recipe::PartitionRequest> partitions{};
  bool sizeFromPartitions = false;  // no output.size: the partitions' sum is the image's size
  // Why no layout fits the size: the image step fails with it, after the tree's fit
  // check has said how large the image must be.
  std::string layoutError{};
  boot::BootPlan boot{};          // boot mode, architecture, kernel arguments, grow_root
  bool loopless = false;        // no loop device: the root file system filled by mkfs.ext4 -d
  // The boot files go into an overlay of the tree (a mount), not into the tree itself:
  // with privilege, when nothing else changes the tree before it is copied.
  bool treeOverlay = false;
  std::optional<repro::Seed> seed{};  // SOURCE_DATE_EPOCH set: fixed ids and times
  std::string hostName{};         // what the finishing steps named the machine

  RootPlace rootPlace() const { return boot.growRoot ? RootPlace::Last : RootPlace::BeforeEsp; }
  // A layout of the recipe's, one of whose sizes the build still has to measure.
  bool layoutPending() const;
  std::vector<std::string> formats() const;
};

// Sets the layout for the plan's size, boot mode and root place (or why none fits);
// for a recipe's layout also the image size when output.size gives none.
void placePartitions(ImagePlan& plan);

// The plan's table as `validate --layout` prints it: number, type, GUID, size, fs,
// mount point, label; one partition a line.
std::string layoutTable(const ImagePlan& plan);

// Pure: the recipe's output settings, what the stages left, what the host allows and
// the Secure Boot signer the command line checked (for `boot: uki` only).
// Fails for a name that is no file name.
base::Result<ImagePlan> planImage(const recipe::CheckedRecipe& recipe, const stage::BuildFacts& record,
                                  const base::HostCaps& caps,
                                  const std::optional<boot::SecureBootSigner>& signer = std::nullopt);

// The plan as one canonical JSON text (keys sorted, no spaces).
std::string planJson(const ImagePlan& plan);

}  // namespace oak::disk
