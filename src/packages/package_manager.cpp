/*
 * Changes files in a root-owned tree by running cp, rm, ln, mkdir and chmod through sudo. Each
 * method first resolves its path with inTree and passes only the result to the command. File
 * content takes a detour: it is written to a temporary file in workDir_ and then copied into place
 * as root.
 */
#include "packages/package_manager.h"

#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"

namespace oak::packages {

using base::Status;

PackageManager::PackageManager(std::string rootfsDir, std::string workDir, base::Level logLevel)
    : logger_(logLevel), rootfsDir_(std::move(rootfsDir)), workDir_(std::move(workDir)) {}

// Every root-run file tool goes through here: a link in the base image (absolute
// or relative) is followed as the installed system would see it, with the tree
// as "/", so no cp/rm/ln/chmod/mkdir started as root can reach a host path.
base::Result<std::string> PackageManager::inTree(const std::string& path, base::FinalLink final) const {
  // `final` settles the last path component: Follow acts on what a link points to, Keep on the
  // link itself.
  return base::resolveHostPathInTree(rootfsDir_, path, final);
}

Status PackageManager::writeFileWithSudo(const std::string& path, std::string_view content, mode_t mode,
                                         ExistingFileMode existing) const {
  auto target = inTree(path, base::FinalLink::Follow);
  if (!target) return base::failWrap(target.error(), "failed to copy file with sudo");
  // cp onto an existing file keeps that file's mode; a new one gets the temp file's.
  const bool keepMode = existing == ExistingFileMode::Keep && base::exists(*target);

  // The name comes from the base name alone: etc/default/locale uses temp_locale. Two writes of
  // equal base names must not overlap in one workDir_.
  const std::string temp = base::joinPath(workDir_, "temp_" + base::baseName(path));
  if (auto st = base::writeFile(temp, content, mode); !st) {
    ::unlink(temp.c_str());  // a partial write must not stay behind
    return base::failWrap(st.error(), "failed to create temp file");
  }
  // Runs on success and on a failed cp alike.
  base::ScopeGuard removeTemp([&temp] { ::unlink(temp.c_str()); });

  if (auto st = base::runChecked(base::sudo({"cp", temp, *target}, base::Output::Discard)); !st)
    return base::failWrap(st.error(), "failed to copy file with sudo");

  // keepMode was taken before the cp, since afterwards the target exists in either case.
  if (keepMode) return {};
  // Needed for a replaced file, which cp leaves with its old mode. The content is already in
  // place, so a failure is only logged.
  if (auto st = base::runChecked(base::sudo({"chmod", fmt::format("{:o}", mode), *target}, base::Output::Discard));
      !st)
    logger_.warn("Failed to set permissions on {}: {}", path, st.error().message());
  return {};
}

Status PackageManager::removeFileWithSudo(const std::string& path) const {
  // Keep makes rm delete a link such as etc/localtime and not the file it leads to. With -f, a
  // missing file counts as success.
  auto target = inTree(path, base::FinalLink::Keep);
  if (!target) return base::failWrap(target.error(), "failed to remove file with sudo");
  if (auto st = base::runChecked(base::sudo({"rm", "-f", *target}, base::Output::Discard)); !st)
    return base::failWrap(st.error(), "failed to remove file with sudo");
  return {};
}

Status PackageManager::createSymlinkWithSudo(const std::string& target, const std::string& linkPath) const {
  (void)removeFileWithSudo(linkPath);
  // ln -s refuses a name already taken, hence the removal above. `target` is stored as given and
  // is not resolved, since it is read inside the installed system.
  auto link = inTree(linkPath, base::FinalLink::Keep);
  if (!link) return base::failWrap(link.error(), "failed to create symlink with sudo");
  if (auto st = base::runChecked(base::sudo({"ln", "-s", target, *link}, base::Output::Discard)); !st)
    return base::failWrap(st.error(), "failed to create symlink with sudo");
  return {};
}

Status PackageManager::makeDirsWithSudo(const std::string& path, mode_t mode) const {
  auto target = inTree(path, base::FinalLink::Follow);
  if (!target) return base::failWrap(target.error(), "failed to create directory with sudo");
  // With -p an existing directory is no error and keeps its mode; -m applies to the last
  // directory, not to parents made on the way.
  if (auto st = base::runChecked(base::sudo({"mkdir", "-p", "-m", fmt::format("{:o}", mode), *target},
                                            base::Output::Discard));
      !st)
    return base::failWrap(st.error(), "failed to create directory with sudo");
  return {};
}

// Follows a final link, so the mode lands on the directory behind it. Here a failed chmod is
// returned, and the caller decides how serious it is.
Status PackageManager::chmodWithSudo(const std::string& path, mode_t mode) const {
  auto target = inTree(path, base::FinalLink::Follow);
  if (!target) return base::failWrap(target.error(), "failed to change mode with sudo");
  if (auto st = base::runChecked(base::sudo({"chmod", fmt::format("{:o}", mode), *target}, base::Output::Discard));
      !st)
    return base::failWrap(st.error(), "failed to change mode with sudo");
  return {};
}

}  // namespace oak::packages
