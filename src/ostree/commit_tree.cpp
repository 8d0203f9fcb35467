#include "ostree/commit_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "stage/tree_writer.h"

namespace oak::ostree {
namespace {

constexpr size_t kRemoveBatch = 256;  // paths per rm call, well below the argument limit

void walkSpecial(const std::string& host, const std::string& inTree, std::vector<std::string>& out) {
  std::vector<std::string> subdirs;
  {
    base::Dir d(host);  // closed before going deeper: one stream open per level at most
    if (!d) return;
    while (dirent* e = d.next()) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::lstat((host + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        subdirs.push_back(name);
      else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        out.push_back(inTree + "/" + name);
    }
  }
  for (const auto& name : subdirs) walkSpecial(host + "/" + name, inTree + "/" + name, out);
}

// Both streams captured, so a failure carries cp's or rm's own words.
base::Privileged step(std::string context) {
  return {.output = base::Output::CaptureCombined, .context = std::move(context)};
}

}  // namespace

std::vector<std::string> findSpecialFiles(const std::string& rootfs) {
  std::vector<std::string> out;
  walkSpecial(base::cleanPath(rootfs), "", out);
  return out;
}

base::Result<CommitTree> CommitTree::prepare(const base::PrivilegedSeam& seam, const std::string& rootfs, const std::string& scratchDir,
                                             const base::Logger& logger,
                                             const std::vector<system::TreeFile>& finished) {
  CommitTree tree(seam);
  tree.dir_ = rootfs;
  auto special = findSpecialFiles(rootfs);
  // Reads and writes files only: none of the tree's programs runs, so the plain
  // environment serves.
  const base::SandboxEnvironment plain;
  const stage::TreeWriter original(seam, rootfs, scratchDir, logger, plain);
  std::vector<const system::TreeFile*> differing;
  for (const auto& f : finished) {
    auto now = original.read(f.path);
    if (!now || !*now || **now != f.content) differing.push_back(&f);
  }
  if (special.empty() && differing.empty()) return tree;
  std::sort(special.begin(), special.end());
  if (!special.empty()) logger.warn("Special files left out of the OSTree commit: {}", base::formatList(special));

  // ostree refuses such files before it consults a skip list (and a skip list
  // naming paths it does not meet is an error), so they are left out of a
  // hard-linked copy: the tree itself stays as the stages made it (its sources
  // still serve the stages after this one). The copy goes into a directory made
  // here, so a root-run rm never meets a path the recipe named (a repository at
  // the work directory itself would put a sibling there).
  std::string scratch = base::joinPath(scratchDir, ".ostree-commit-XXXXXX");
  if (::mkdtemp(scratch.data()) == nullptr)
    return base::failWrap(base::systemError("mkdtemp", scratch, errno), "failed to link the tree for the commit");
  tree.scratch_ = scratch;  // a partial copy goes too
  const std::string copy = base::joinPath(scratch, "tree");
  OAK_TRY(base::runPrivileged(seam, {"cp", "-a", "-l", rootfs, copy}, step("failed to link the tree for the commit")));
  tree.dir_ = copy;
  for (size_t i = 0; i < special.size(); i += kRemoveBatch) {
    std::vector<std::string> argv = {"rm", "-f", "--"};
    for (size_t j = i; j < std::min(special.size(), i + kRemoveBatch); ++j)
      argv.push_back(base::joinPath(copy, special[j]));
    OAK_TRY(base::runPrivileged(seam, std::move(argv), step("failed to leave special files out of the commit")));
  }
  // A write into a linked file would change the tree's own: each goes first.
  const stage::TreeWriter linked(seam, copy, scratchDir, logger, plain);
  std::vector<system::TreeFile> replaced;
  for (const auto* f : differing) {
    OAK_TRY_WRAP(linked.remove(f->path), "failed to write the finished files into the commit");
    replaced.push_back(*f);
  }
  OAK_TRY_WRAP(system::writeFinishedSources(linked, replaced), "failed to write the finished files into the commit");
  if (!replaced.empty()) logger.info("Package sources of the OSTree commit name the mirror");
  return tree;
}

CommitTree::CommitTree(CommitTree&& other) noexcept
    : seam_(other.seam_), dir_(std::move(other.dir_)), scratch_(std::exchange(other.scratch_, {})) {}

CommitTree::~CommitTree() {
  if (scratch_.empty()) return;
  (void)base::runPrivileged(*seam_, {"rm", "-rf", scratch_}, {.onInterrupt = base::OnInterrupt::RunAnyway});
}

}  // namespace oak::ostree
