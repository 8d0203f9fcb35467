#pragma once
// Disk images: empty image files of the qemu stage, and the bootable image of a build.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/run_host.h"
#include "base/work_layout.h"
#include "boot/uki.h"
#include "disk/image_plan.h"
#include "disk/layout.h"
#include "disk/layout_image.h"
#include "recipe/architecture.h"
#include "recipe/output_options.h"
#include "recipe/checked_recipe.h"
#include "recipe/recipe.h"
#include "repro/ids.h"
#include "stage/stage_context.h"

namespace oak::disk {

class HoldJournal;

inline constexpr std::int64_t kBootableImageSize = 5368709120;  // 5 GiB

// A raw file of `sizeBytes`: with qemu-img (its output shown as `shown` says), else as a sparse file.
base::Status createRawImage(const std::string& outputFile, std::int64_t sizeBytes, const base::Logger& logger,
                            base::Output shown);
// One empty image in `outputDir`, named FILENAME.FORMAT.
base::Status createQemuImage(const std::string& format, const std::string& size, const std::string& filename,
                             const std::string& outputDir, const base::Logger& logger, base::Output shown);

// The qemu stage: one empty image per requested format in WORK/output.
base::Status runQemu(stage::StageContext& ctx, const recipe::Options& options);
extern const stage::StageRow kQemuRow;

// What the bootable image is made from and where: the plan says how.
struct ImageRequest {
  ImagePlan plan;
  std::string rootfs;
  std::string outputPath;
  base::WorkLayout work;  // the image is mounted at work.mount(); staged files go below work.root()
  base::SandboxEnvironment sandbox{};  // the run's: GRUB of the tree runs with it
  base::PrivilegedSeam seam{};         // the run's: every privileged step of the image goes through it
  HoldJournal* journal = nullptr;      // told of each loop device and mount while it is held
};

// Whether a failed disk image may be replaced by the short text placeholder.
enum class Placeholder { Refuse, Allow };

// Whether making the image changed the tree it was made from.
enum class TreeUse { Read, Written };

// A GPT image at `outputPath` holding a copy of `rootfs`, with its boot files and boot
// loaders: through a loop device and a mount below `workDir`, or, when loop devices
// cannot be used or are not wanted, written straight into the file (the boot files
// then go into `rootfs` itself before mkfs.ext4 copies it).
base::Result<TreeUse> createBootableImage(const ImageRequest& request, const base::Logger& logger);

// The ESP as a FAT image holding GRUB for UEFI, written into the image at its partition;
// with fixedTimes its file system carries no time of the build. GRUB for arm64 is
// built from `tree`, the root file system the image was made from. Given `staged`
// files (systemd-boot and the kernel images), the ESP holds those instead of GRUB.
base::Status writeEfiPartition(const base::PrivilegedSeam& seam, const std::string& imagePath, const Layout& layout, const base::WorkLayout& work,
                               const std::string& rootUuid, const std::string& volumeId, bool fixedTimes,
                               const base::Logger& logger, recipe::Architecture arch = recipe::Architecture::Amd64,
                               const std::string& tree = {}, const base::SandboxEnvironment& sandbox = {},
                               const std::vector<boot::EspFile>& staged = {});

// The EFI binaries of a built image's ESP ("EFI/Linux/NAME.efi", ...) and the hex
// SHA-256 of each (by `hash`, given a copied file), read with mtools from the image file
// at its partition's offset, in path order.
struct EspDigest {
  std::string path;
  std::string sha256;
  std::string sha1;  // SPDX wants it of every file it lists
  std::string rootHash{};  // a kernel image's roothash= (a verified root's), else empty
};
using FileHash = std::function<base::Result<std::string>(const std::string& path)>;
base::Result<std::vector<EspDigest>> espBinaries(const std::string& imagePath, const Layout& layout,
                                                 const base::WorkLayout& work, const FileHash& sha256,
                                                 const FileHash& sha1);

struct TreeUsage {
  std::int64_t bytes = 0;   // apparent size
  std::int64_t inodes = 0;
};
// Measured as root: the tree holds directories only root may read.
base::Result<TreeUsage> measureTree(const base::PrivilegedSeam& seam, const std::string& tree);
// Fails when the tree will not fit the root partition with 10 % and 64 MiB to spare.
base::Status checkTreeFits(const TreeUsage& usage, std::string_view sizeText, std::int64_t imageBytes,
                           std::int64_t rootBytes);

// The bytes a file system needs for `usage`: its data (or its inodes at ext4's ratio),
// 10 % and 64 MiB more, and at least the smallest the file system's tool makes.
std::int64_t neededBytes(const TreeUsage& usage, recipe::FileSystem fs);
// Each partition of the plan's layout measured from the tree: a "min" one gets the
// size its files need, a fixed one too small for them fails naming both sizes; then
// the layout is placed (an image size from the partitions when output.size gives none).
base::Status sizeLayout(const base::PrivilegedSeam& seam, ImagePlan& plan, const std::string& tree);

struct ImageFile {
  std::string format;
  std::string path;
  std::int64_t bytes = 0;
};
enum class Compress { No, Yes };
// One file per requested format (duplicates once) beside `rawPath` (NAME.img):
// raw is that file itself, the others NAME.FORMAT made with qemu-img convert.
// Where the image in `format` goes beside the raw image NAME.img: NAME.EXT.
std::string formatPath(const std::string& rawPath, std::string_view format);
base::Result<std::vector<ImageFile>> convertImages(const std::string& rawPath, const std::vector<std::string>& formats,
                                                   Compress compress, const base::Logger& logger, base::Output shown);

// What `--output PATH` copies: the file of the requested format whose extension PATH
// ends in ("img" for raw), else the raw image.
std::string imageForOutput(const std::string& rawPath, const std::vector<ImageFile>& images,
                           std::string_view outputPath);

struct FinalImage {
  std::string rawPath;               // WORK/output/NAME.img
  std::vector<ImageFile> images;     // the requested formats
  std::optional<std::string> placeholderReason;  // set when a short text stands in for the image
  TreeUse tree = TreeUse::Written;               // Read: the tree is as it was before
  std::vector<PartitionFacts> partitions{};      // a recipe's layout, read back from the image
};

// WORK/output/NAME.img and the other requested formats, as `plan` says. When no
// bootable image can be made the build fails and no file is left at that path, unless
// the placeholder is allowed: then a short text (naming the recipe) takes its place
// (the size check fails the build anyway). `rawReady` is called once with the finished
// raw image, before the conversions read it: its digest can run beside them.
using RawReady = std::function<void(const std::string& rawPath)>;
// `host` is the run's: the sandbox's environment (whether loop devices can be used is the plan's).
base::Result<FinalImage> createFinalImage(const recipe::CheckedRecipe& recipe, const ImagePlan& plan,
                                          const std::string& rootfs, const base::WorkLayout& work,
                                          const base::Logger& logger, const base::RunHost& host,
                                          Placeholder placeholder = Placeholder::Refuse, const RawReady& rawReady = {},
                                          HoldJournal* journal = nullptr);

}  // namespace oak::disk
