#pragma once
// TreeWriter: every privileged file operation on a root file system (the extracted
// tree or the mounted image). Paths are given as the installed system sees them
// ("/etc/timezone" or "etc/timezone") and resolved with the tree as "/", so no link
// in a base image can steer a root-run write, removal or mode change to a host path.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/run_host.h"
#include "base/runner.h"

namespace oak::stage {

// Whether a write sets the mode on a file that was already there (the package
// configuration does) or leaves it as it was (the stages that write unit files).
enum class ExistingFileMode { Set, Keep };

struct WriteMode {
  std::optional<mode_t> mode;  // absent: a new file gets 0644 less the umask, an old one keeps its mode
  ExistingFileMode existing = ExistingFileMode::Set;
};

class TreeWriter {
 public:
  // Temporary files of writes go to `tempDir` (the work directory: the caller's own);
  // the tree's programs run with `sandbox` as their environment (the run's: a sources
  // stage may name the proxy in it for the stages after it); its privileged steps go
  // through `seam` (the run's, which outlives the writer).
  TreeWriter(const base::PrivilegedSeam& seam, std::string root, std::string tempDir, const base::Logger& logger,
             const base::SandboxEnvironment& sandbox)
      : seam_(seam), root_(std::move(root)), tempDir_(std::move(tempDir)), logger_(logger), sandbox_(sandbox) {}

  const std::string& root() const { return root_; }
  const base::PrivilegedSeam& seam() const { return seam_; }
  const base::Logger& logger() const { return logger_; }
  const base::SandboxEnvironment& sandbox() const { return sandbox_; }
  // ROOT/relative, lexically; for messages and for reading.
  std::string hostPath(std::string_view inTree) const;
  // The host path `inTree` really leads to, links resolved inside the tree.
  base::Result<std::string> resolve(std::string_view inTree, base::FinalLink final = base::FinalLink::Follow) const;

  // Every read of a file of the tree: the contents of the regular file at `inTree`
  // (links resolved inside the tree), at most kReadLimit bytes. Opened without
  // blocking and without following a last link, so a FIFO, device or link there
  // fails at once ("not a regular file: /PATH"); nothing there is an empty optional.
  static constexpr size_t kReadLimit = 16 << 20;
  base::Result<std::optional<std::string>> read(std::string_view inTree) const;

  // The content goes through a file of the tool's own, copied into place by root:
  // never on a command line. Whatever is at the target must be a regular file.
  base::Status writeFile(std::string_view inTree, std::string_view content, WriteMode how) const;
  base::Status makeDirs(std::string_view inTree, mode_t mode = 0755) const;
  base::Status chmod(std::string_view inTree, mode_t mode) const;
  // Numeric owner and group; a link at the end is changed itself, never followed.
  base::Status chown(std::string_view inTree, uid_t uid, gid_t gid) const;
  // Replaces whatever is at `linkInTree` by a link holding `target` as written.
  base::Status symlink(const std::string& target, std::string_view linkInTree) const;
  base::Status remove(std::string_view inTree) const;
  // Copies a regular file of the tree to another place in it.
  base::Status copy(std::string_view fromInTree, std::string_view toInTree) const;

  // A program of the image, run in the sandbox with the tree as its root. Refused
  // when a mount point the sandbox needs (/proc, /dev, /etc) is not a real directory
  // of the tree, since bwrap would follow such a link out of it.
  // Its output is shown as the environment says unless `output` is given.
  base::Result<base::Command> program(std::vector<std::string> argv, base::Network network,
                                      std::optional<base::Output> output = std::nullopt) const;

 private:
  const base::PrivilegedSeam& seam_;
  std::string root_;
  std::string tempDir_;
  const base::Logger& logger_;
  const base::SandboxEnvironment& sandbox_;
};

}  // namespace oak::stage
