#include "target/tree_writer.h"

#include <unistd.h>

#include "base/files.h"
#include "base/scope_guard.h"

namespace oak::target {

using base::Status;

namespace {

Status privileged(std::vector<std::string> argv) {
  auto r = base::runPrivileged(std::move(argv));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs `op` and puts `context` before its error.
template <typename Op>
Status withContext(std::string_view context, Op op) {
  if (auto st = op(); !st) return base::failWrap(st.error(), context);
  return {};
}

std::string octal(mode_t mode) { return fmt::format("{:o}", mode); }

}  // namespace

std::string TreeWriter::hostPath(std::string_view inTree) const {
  std::string relative(inTree);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return base::joinPath(root_, relative);
}

base::Result<std::string> TreeWriter::resolve(std::string_view inTree, base::FinalLink final) const {
  return base::resolveInTree(root_, inTree, final);
}

Status TreeWriter::writeFile(std::string_view inTree, std::string_view content, WriteMode how) const {
  return withContext("failed to copy file with sudo", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree));
    // cp onto an existing file keeps that file's mode; a new one gets the temp file's.
    const bool keepMode = how.existing == ExistingFileMode::Keep && base::exists(target);
    const std::string temp = base::joinPath(tempDir_, "temp_" + base::baseName(std::string(inTree)));
    base::ScopeGuard removeTemp([&temp] { ::unlink(temp.c_str()); });  // a partial write too
    if (auto st = base::writeFile(temp, content, how.mode.value_or(0644)); !st)
      return base::failWrap(st.error(), "failed to create temp file");
    OAK_TRY(privileged({"cp", temp, target}));
    if (!how.mode || keepMode) return {};
    if (auto st = privileged({"chmod", octal(*how.mode), target}); !st)
      logger_.warn("Failed to set permissions on {}: {}", hostPath(inTree), st.error().message());
    return {};
  });
}

Status TreeWriter::makeDirs(std::string_view inTree, mode_t mode) const {
  return withContext("failed to create directory with sudo", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree));
    return privileged({"mkdir", "-p", "-m", octal(mode), target});
  });
}

Status TreeWriter::chmod(std::string_view inTree, mode_t mode) const {
  return withContext("failed to change mode with sudo", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree));
    return privileged({"chmod", octal(mode), target});
  });
}

Status TreeWriter::chown(std::string_view inTree, uid_t uid, gid_t gid) const {
  return withContext("failed to change owner with sudo", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree, base::FinalLink::Keep));
    return privileged({"chown", "-h", fmt::format("{}:{}", uid, gid), target});
  });
}

Status TreeWriter::remove(std::string_view inTree) const {
  return withContext("failed to remove file with sudo", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree, base::FinalLink::Keep));
    return privileged({"rm", "-f", target});
  });
}

Status TreeWriter::symlink(const std::string& target, std::string_view linkInTree) const {
  (void)remove(linkInTree);
  return withContext("failed to create symlink with sudo", [&]() -> Status {
    OAK_ASSIGN(std::string link, resolve(linkInTree, base::FinalLink::Keep));
    return privileged({"ln", "-s", target, link});
  });
}

Status TreeWriter::copy(std::string_view fromInTree, std::string_view toInTree) const {
  OAK_ASSIGN(std::string from, resolve(fromInTree));
  OAK_ASSIGN(std::string to, resolve(toInTree));
  return privileged({"cp", from, to});
}

base::Command TreeWriter::program(std::vector<std::string> argv, base::Output output) const {
  return base::sudoChroot(root_, std::move(argv), output);
}

}  // namespace oak::target
