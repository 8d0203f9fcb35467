#pragma once
// The tree an OSTree commit reads: the root file system itself, or, when it holds
// special files (device nodes, sockets, fifos) that ostree refuses or files the
// finished image holds otherwise (the package sources without the build's proxy), a
// hard-linked copy of it without those, or with the finished files, that is removed
// again when the owner goes away.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "system/sources.h"

namespace oak::ostree {

// Paths as the installed system sees them ("/dev/null"), in no particular order.
// Walks without following links; what the tool may not read is passed over.
std::vector<std::string> findSpecialFiles(const std::string& rootfs);

class CommitTree {
 public:
  // Prepares the tree for `rootfs`, with `finished` in place of what the tree holds
  // at those paths; a copy, when needed, is made in a fresh directory below
  // `scratchDir` (the work directory: same file system as the tree, so hard links
  // work, and never a path the recipe chose).
  static base::Result<CommitTree> prepare(const base::PrivilegedSeam& seam, const std::string& rootfs, const std::string& scratchDir,
                                          const base::Logger& logger,
                                          const std::vector<system::TreeFile>& finished = {});
  CommitTree(CommitTree&& other) noexcept;
  CommitTree& operator=(CommitTree&&) = delete;
  CommitTree(const CommitTree&) = delete;
  ~CommitTree();

  // The directory to hand to "--tree=dir=".
  const std::string& dir() const { return dir_; }

 private:
  explicit CommitTree(const base::PrivilegedSeam& seam) : seam_(&seam) {}
  const base::PrivilegedSeam* seam_;  // the run's: the copy is removed through it
  std::string dir_;
  std::string scratch_;  // the directory holding the hard-linked copy, if one was made
};

}  // namespace oak::ostree
