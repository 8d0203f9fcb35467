#pragma once
// The image receipt: a small file beside the work directory's image that says what the
// image was made from (the finished tree's cached state, the output settings, the
// partition layout, what the stages left for the image step, the tool's version) and
// which files it is. A rebuild whose inputs are all the same keeps the image. The
// receipt exists only while that is true: it is written once the image step fully
// succeeded and removed before anything changes the image.

#include <map>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "cache/build_cache.h"
#include "disk/image.h"
#include "recipe/checked_recipe.h"
#include "stage/stage_context.h"

namespace oak::builder {

// WORK/output/NAME.img.json
std::string imageReceiptPath(const std::string& rawImage);

// The inputs as one canonical text: the tool's version, the finished tree's cached
// state and the image plan (disk::planJson), which is what the image step makes.
std::string imageInputs(const disk::ImagePlan& plan, const cache::TreeState& tree);

struct ReceiptImages {
  std::vector<disk::ImageFile> images;
  std::map<std::string, std::string> sha256;  // hex digest by path, for the files that have one recorded
};

// The recorded images when the receipt names exactly `inputs` and every file it lists
// is still the one it recorded (size and change time); nothing otherwise.
std::optional<ReceiptImages> receiptImages(const std::string& rawImage, const std::string& inputs);

// Written atomically; a failure only means the next build makes the image again.
base::Status writeImageReceipt(const std::string& rawImage, const std::string& inputs,
                              const std::vector<disk::ImageFile>& images);
// What says a file is unchanged, as the receipt keeps it; empty when it cannot be read.
std::string fileStampText(const std::string& path);

// Adds the files' digests to the receipt, each only while its file is still the one
// recorded: a rebuild that keeps the image then hashes nothing. A file hashed before
// the receipt was written (the raw image, while it was converted) needs its stamp from
// when that began in `stampsAtStart`. A failure only means the next build hashes again.
base::Status recordDigests(const std::string& rawImage, const std::map<std::string, std::string>& sha256,
                           const std::map<std::string, std::string>& stampsAtStart);
// A missing receipt is fine.
void forgetImageReceipt(const std::string& rawImage);

// The stage cache keeps the image of a finished tree beside the tree's entry, in
// `keptDir`, so a new work directory gets it without making it again. The files are
// the cache's own private sparse copies, each with its fingerprint and its digest:
// only recorded files with their digests, still the ones recorded, are kept. False:
// these very files are kept already. A failure only means nothing is kept.
base::Result<bool> keepImage(const std::string& keptDir, const std::string& rawImage, const std::string& inputs);
// keepImage in two halves, so that the files are copied while they are hashed: the
// copies of the files the receipt lists, made while each is still the one recorded
// (nothing: these very files are kept already) ...
struct KeptCopies {
  base::TempDir made;  // removed unless it becomes the kept directory
  std::string inputs;
  struct File {
    std::string path, stamp;  // the stamp it was copied with
    std::int64_t bytes = 0;
    unsigned mode = 0;
    std::string fingerprint;
  };
  std::vector<File> files;
};
base::Result<std::optional<KeptCopies>> copyForKeeping(const std::string& keptDir, const std::string& rawImage,
                                                       const std::string& inputs);
// ... then kept once the receipt has every file's digest, each file still the one copied.
base::Result<bool> finishKeeping(KeptCopies copies, const std::string& keptDir, const std::string& rawImage);
// Why no kept image was copied; `dropped`: it no longer held and is gone.
struct NotCopied {
  std::string why;
  bool dropped = false;
};
// Copies the image kept in `keptDir` to `rawImage` (and the other files beside it) when
// it was made from exactly `inputs`, and receipts the copies with the kept digests. Every
// file's fingerprint is checked on the bytes as they are copied: a kept image that no
// longer holds is removed.
std::optional<ReceiptImages> copyKeptImage(const std::string& keptDir, const std::string& rawImage,
                                            const std::string& inputs, NotCopied& notCopied);

}  // namespace oak::builder
