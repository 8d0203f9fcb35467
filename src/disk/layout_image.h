#pragma once
// A recipe's partition layout made without a loop device or a mount: the table with
// sfdisk, each file system from its subtree with its own tool.

#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "boot/loader.h"
#include "disk/layout.h"
#include "repro/ids.h"

namespace oak::disk {

struct ImageRequest;

// The identities of a layout, by table index: the disk's GUID, each partition's, and
// each file system's UUID (a FAT volume id for vfat; empty for none and bios).
struct LayoutIds {
  std::string diskGuid;
  std::vector<std::string> partGuids;
  std::vector<std::string> fsUuids;
};
// Derived from the seed as the default layout's are (the root's and the ESP's given), else random.
base::Result<LayoutIds> planLayoutIds(const Layout& layout, const std::string& rootUuid, const std::string& espVolumeId,
                                      const std::optional<repro::Seed>& seed);

// The boot files' target with the layout's fstab lines, root and ESP options and growing partition.
boot::BootTarget layoutBootTarget(boot::BootTarget target, const Layout& layout, const LayoutIds& ids);

// The table, the boot files in the tree and every partition's file system but the
// ESP's (written after, as for the default layout). The tree is as it was afterwards.
// `beforeSplit` runs on the whole tree before any subtree leaves it (the unified
// kernel images are made there while the tree's package tools still work).
// A verified root is made as a file, hashed by veritysetup into the root-verity
// partition's file, and both are placed: the root hash comes back.
struct LayoutMade {
  std::string rootHash;  // empty without a verified root
};
base::Result<LayoutMade> writeLayoutImage(const ImageRequest& request, const boot::BootTarget& target,
                                          const LayoutIds& ids, const base::Logger& logger,
                                          const std::function<base::Status()>& beforeSplit = {});

// Fails, naming the package, when a tool the layout needs is not installed.
base::Status checkLayoutTools(const Layout& layout);

// One entry of a subtree as find lists it ("" is the subtree's top).
struct TreeEntry {
  char kind = 'f';  // find's %y: f d l p s b c
  unsigned mode = 0;
  std::string uid, gid, target;
  std::string mtime;  // whole seconds since the epoch
};
base::Result<std::map<std::string, TreeEntry>> listTree(const base::PrivilegedSeam& seam, const std::string& dir);

// mkfs.xfs's proto file for the entries of `dir`; refuses what it cannot say. A name
// that starts with ':' (which the proto file reads as a comment) is written under a
// stand-in of the same length, to be renamed in place after.
struct XfsRename {
  std::string parent;     // the directory, "" for the top
  std::string standIn;    // the name the proto file gives
  std::string name;       // the real one
};
struct XfsProto {
  std::string text;
  std::vector<XfsRename> renames;
};
base::Result<XfsProto> xfsProtoFile(const std::string& dir, const std::map<std::string, TreeEntry>& entries);
// The xfs_db commands that give each inode the tree's modification time (and, with an
// epoch, that time for the others) and the sticky bit a proto file drops.
std::string xfsTimesScript(const std::map<std::string, TreeEntry>& entries, const std::optional<std::int64_t>& epoch);

// One partition of a made image, as the build's JSON and SBOM list it.
struct PartitionFacts {
  int number = 0;
  std::string type, typeGuid, label, partUuid, fs, uuid, mountpoint;
  std::int64_t bytes = 0;
};
// Read back from the image (sfdisk, blkid), so a reused image is described as it is;
// the names come from the layout it was made to.
base::Result<std::vector<PartitionFacts>> describePartitions(const std::string& rawPath,
                                                             const std::vector<recipe::PartitionRequest>& requests);

// The tools' argument vectors.
std::vector<std::string> ext4Args(const std::string& subtree, const std::string& image, std::int64_t offset,
                                  std::int64_t bytes, const std::string& uuid, const std::string& label,
                                  const std::optional<repro::Seed>& seed, std::string_view hashPurpose);
std::vector<std::string> xfsArgs(const std::string& file, const std::string& proto, const std::string& uuid,
                                 const std::string& label);
std::vector<std::string> btrfsArgs(const std::string& file, const std::string& subtree, const std::string& uuid,
                                   const std::string& label);
std::vector<std::string> swapArgs(const std::string& file, const std::string& uuid, const std::string& label);
std::vector<std::string> vfatArgs(const std::string& file, const std::string& volumeId, const std::string& label,
                                  bool fixedTimes);

}  // namespace oak::disk
