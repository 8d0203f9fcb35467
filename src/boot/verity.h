#pragma once
// A dm-verity root: the kernel command line that names it, the initramfs-tools hook
// that opens it (trixie's initramfs-tools has none and its kernel no DM_INIT), what a
// read-only root moves to /var, and the veritysetup vector that hashes it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/architecture.h"
#include "stage/tree_writer.h"

namespace oak::boot {

// The device-mapper name the initrd gives the verified root, as systemd names it.
inline constexpr std::string_view kVerityName = "root";
inline constexpr std::string_view kVerityPackage = "cryptsetup-bin";

// Stands for the root hash until it is known: as wide as a SHA-256 in hex, and never a
// hex value itself, so it cannot pass for a hash when left behind.
inline constexpr std::string_view kRootHashPlaceholder =
    "@oakrune-root-hash-placeholder-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
static_assert(kRootHashPlaceholder.size() == 64);

// The command line of a verified root: the root's mapper device, read-only, with the
// root hash and both partitions by PARTUUID (systemd's own argument names), then the
// recipe's arguments without their rw/ro and root=.
std::string verityCommandLine(std::string_view kernelArgs, std::string_view dataPartUuid,
                              std::string_view hashPartUuid, std::string_view rootHash,
                              recipe::Architecture arch = recipe::Architecture::Amd64);

// The initramfs-tools hook and its local-top script, as written into the tree.
std::string verityHookScript();
std::string verityLocalTopScript();

// Prepares the tree for a read-only root before its initrd and kernel images are made:
// veritysetup (cryptsetup-bin, kept in the image), the hook and script, the SSH host
// keys in /var, and each kernel's initrd made again with them.
base::Status prepareVerityTree(const stage::TreeWriter& tree);

// `veritysetup format` of the root file system's file into the hash tree's file; salt
// and UUID given (derived from the build's seed) or, when empty, drawn by veritysetup.
std::vector<std::string> verityFormatArgs(const std::string& data, const std::string& hash, const std::string& salt,
                                          const std::string& uuid);
// The "Root hash:" of veritysetup's report: 64 lower-case hex digits.
base::Result<std::string> parseRootHash(std::string_view report);

// Writes `rootHash` over the one placeholder in the file (an unsigned kernel image's
// command line); fails unless there is exactly one.
base::Status setRootHash(const std::string& path, std::string_view rootHash);

// The roothash= value of a kernel image's bytes (as read back from an ESP).
std::optional<std::string> rootHashIn(std::string_view bytes);
// The same of a file, read in blocks.
base::Result<std::optional<std::string>> rootHashInFile(const std::string& path);

}  // namespace oak::boot
