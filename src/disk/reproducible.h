#pragma once
// The parts of making an image that differ between two runs unless SOURCE_DATE_EPOCH
// fixes them: partition GUIDs, file system ids and the tree's times.

#include <string>
#include <vector>

#include "base/error.h"
#include "disk/image.h"
#include "disk/layout.h"
#include "repro/ids.h"

namespace oak::disk {

// The root file system's UUID and the ESP's volume id: derived with a seed, else random.
base::Result<std::string> rootUuidFor(const std::optional<repro::Seed>& seed);
base::Result<std::string> espVolumeIdFor(const std::optional<repro::Seed>& seed);

// The mkfs.ext4 argument vector for filling the root partition of `image` from `tree`:
// with a seed the hash seed is derived and e2fsprogs' own clock is the epoch.
std::vector<std::string> mkfsFromTree(const std::string& tree, const std::string& image, const Layout& layout,
                                      const std::string& rootUuid, const std::optional<repro::Seed>& seed);

// The GPT's disk GUID and every partition's GUID set from the seed (sfdisk on the file).
base::Status fixPartitionGuids(const std::string& image, const Layout& layout, const repro::Seed& seed);

// Every time in the tree clamped to the epoch: modification times after it set to it,
// access times set to it (as root: the tree belongs to root).
base::Status clampTreeTimes(const base::PrivilegedSeam& seam, const std::string& tree, const repro::Seed& seed);

// The files a build leaves that differ on every run and that the system does not
// need (package manager logs, apt's binary caches, ldconfig's aux cache, the
// previous copies of dpkg's and debconf's databases): removed from the tree.
base::Status removeVaryingFiles(const base::PrivilegedSeam& seam, const std::string& tree);

// mkfs.ext4 -d copies each file's change time, which no tool can set on the tree:
// every inode of the root file system in `image` gets the epoch as its change time,
// and every super block's count of the writes so far is set to 0.
base::Status fixChangeTimes(const base::PrivilegedSeam& seam, const std::string& tree, const std::string& image, const Layout& layout,
                            const repro::Seed& seed);

// The same for the ext4 file system at `offset` in `image`, made from `tree`.
base::Status fixChangeTimesAt(const base::PrivilegedSeam& seam, const std::string& tree, const std::string& image, std::int64_t offset,
                              const repro::Seed& seed);

// qemu-img gives a new vmdk a random content id (the descriptor's "CID="): it is
// overwritten in place with one derived from the seed (the same length, nothing moves).
base::Status fixVmdkContentId(const std::string& path, const repro::Seed& seed);

// qemu-img gives a new vdi random image and snapshot UUIDs (header 1.1, at 0x188
// and 0x198): both are overwritten in place with derived ones.
base::Status fixVdiUuids(const std::string& path, const repro::Seed& seed);

// Both of the above for the converted files that need them.
base::Status fixConvertedIds(const std::vector<ImageFile>& images, const repro::Seed& seed);

}  // namespace oak::disk
