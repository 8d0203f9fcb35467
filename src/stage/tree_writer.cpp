#include "stage/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/owners.h"
#include "base/privilege.h"
#include "base/scope_guard.h"

namespace oak::stage {

using base::Status;

namespace {

// Runs `op` and puts "failed to ACTION with MODE" before its error: the privilege mode
// in force ("sudo" or "userns"), so the error says how the step ran.
template <typename Op>
Status withContext(const base::PrivilegedSeam& seam, std::string_view action, Op op) {
  if (auto st = op(); !st)
    return base::failWrap(st.error(), fmt::format("failed to {} with {}", action, seam.word()));
  return {};
}

// "/etc/hosts" for "etc/hosts": paths in messages are the installed system's.
std::string shownPath(std::string_view inTree) {
  std::string shown(inTree);
  if (!shown.starts_with('/')) shown.insert(0, "/");
  return shown;
}

std::string octal(mode_t mode) { return fmt::format("{:o}", mode); }

// A FIFO would hang a root-run cp or tee, a device would be written through:
// only a regular file, or nothing yet, may be at a path the tool writes.
enum class Absent { Allowed, Refused };
Status requireRegular(const std::string& resolved, std::string_view inTree, Absent absent) {
  const std::string shown = shownPath(inTree);
  struct stat st{};
  if (::lstat(resolved.c_str(), &st) != 0) {
    if (errno == ENOENT && absent == Absent::Refused) return base::failf("no such file: {}", shown);
    return {};  // nothing there yet, or not visible to us: root's cp then reports it
  }
  if (!S_ISREG(st.st_mode)) return base::failf("not a regular file: {}", shown);
  return {};
}

// The temp file has the documented name; a leftover (or a link planted there) is
// removed, and the new file is made exclusively so nothing can redirect the write.
Status writeTemp(const std::string& temp, std::string_view content, mode_t mode) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(base::systemError("remove", temp, errno));
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(base::systemError("open", temp, errno));
  OAK_TRY(base::writeAll(fd.get(), content, temp));
  if (fd.close() != 0) return std::unexpected(base::systemError("close", temp, errno));
  return {};
}

}  // namespace

std::string TreeWriter::hostPath(std::string_view inTree) const {
  std::string relative(inTree);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return base::joinPath(root_, relative);
}

base::Result<std::string> TreeWriter::resolve(std::string_view inTree, base::FinalLink final) const {
  return base::resolveInTree(seam_, root_, inTree, final);
}

base::Result<std::optional<std::string>> TreeWriter::read(std::string_view inTree) const {
  OAK_ASSIGN(const std::string path, resolve(inTree));
  const std::string shown = shownPath(inTree);
  // O_NONBLOCK: opening a FIFO waits for a writer otherwise. A link there now was
  // put in after the resolution: ELOOP, and refused like any other non-file.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return base::failf("not a regular file: {}", shown);
    return std::unexpected(base::systemError("open", shown, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::systemError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return base::failf("not a regular file: {}", shown);
  OAK_ASSIGN(std::string text, base::readAll(fd.get(), shown, kReadLimit));
  if (text.size() > kReadLimit) return base::failf("{} is larger than {} bytes", shown, kReadLimit);
  return std::optional(std::move(text));
}

Status TreeWriter::writeFile(std::string_view inTree, std::string_view content, WriteMode how) const {
  return withContext(seam_, "copy file", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree));
    OAK_TRY(requireRegular(target, inTree, Absent::Allowed));
    // cp onto an existing file keeps that file's mode; a new one gets the temp file's.
    const bool keepMode = how.existing == ExistingFileMode::Keep && base::exists(target);
    const std::string temp = base::joinPath(tempDir_, "temp_" + base::baseName(std::string(inTree)));
    base::ScopeGuard removeTemp([&temp] { ::unlink(temp.c_str()); });  // a partial write too
    if (auto st = writeTemp(temp, content, how.mode.value_or(0644)); !st)
      return base::failWrap(st.error(), "failed to create temp file");
    OAK_TRY(base::runPrivileged(seam_, {"cp", temp, target}));
    if (!how.mode || keepMode) return {};
    if (auto st = base::runPrivileged(seam_, {"chmod", octal(*how.mode), target}); !st)
      logger_.warn("Failed to set permissions on {}: {}", hostPath(inTree), st.error().message());
    return {};
  });
}

Status TreeWriter::makeDirs(std::string_view inTree, mode_t mode) const {
  return withContext(seam_, "create directory", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree));
    OAK_TRY(base::runPrivileged(seam_, {"mkdir", "-p", "-m", octal(mode), target}));
    return {};
  });
}

Status TreeWriter::chmod(std::string_view inTree, mode_t mode) const {
  return withContext(seam_, "change mode", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree));
    OAK_TRY(base::runPrivileged(seam_, {"chmod", octal(mode), target}));
    return {};
  });
}

Status TreeWriter::chown(std::string_view inTree, uid_t uid, gid_t gid) const {
  return withContext(seam_, "change owner", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree, base::FinalLink::Keep));
    OAK_TRY(base::runPrivileged(seam_, {"chown", "-h", fmt::format("{}:{}", uid, gid), target}));
    return {};
  });
}

Status TreeWriter::remove(std::string_view inTree) const {
  return withContext(seam_, "remove file", [&]() -> Status {
    OAK_ASSIGN(std::string target, resolve(inTree, base::FinalLink::Keep));
    OAK_TRY(base::runPrivileged(seam_, {"rm", "-f", target}));
    return {};
  });
}

Status TreeWriter::symlink(const std::string& target, std::string_view linkInTree) const {
  (void)remove(linkInTree);
  return withContext(seam_, "create symlink", [&]() -> Status {
    OAK_ASSIGN(std::string link, resolve(linkInTree, base::FinalLink::Keep));
    OAK_TRY(base::runPrivileged(seam_, {"ln", "-s", target, link}));
    return {};
  });
}

Status TreeWriter::copy(std::string_view fromInTree, std::string_view toInTree) const {
  OAK_ASSIGN(std::string from, resolve(fromInTree));
  OAK_ASSIGN(std::string to, resolve(toInTree));
  OAK_TRY(requireRegular(from, fromInTree, Absent::Refused));
  OAK_TRY(requireRegular(to, toInTree, Absent::Allowed));
  OAK_TRY(base::runPrivileged(seam_, {"cp", from, to}));
  return {};
}

base::Result<base::Command> TreeWriter::program(std::vector<std::string> argv, base::Network network,
                                                std::optional<base::Output> output) const {
  // Looked at lexically: the tree's root is the tool's own, and no link is followed.
  auto kindOf = [this](std::string_view inTree) -> std::optional<mode_t> {
    struct stat st{};
    if (::lstat(hostPath(inTree).c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & S_IFMT;
  };
  for (const char* dir : {"proc", "dev", "etc"}) {
    auto kind = kindOf(dir);
    if (kind && *kind != S_IFDIR)
      return base::failf("cannot run {} in the sandbox: /{} in the tree is not a directory", argv.front(), dir);
  }
  if (network == base::Network::Needed) {
    // bwrap cannot bind onto a link (it would follow it) and leaves an empty file
    // where nothing was: the host's resolver goes in only over the tree's own file.
    auto kind = kindOf("etc/resolv.conf");
    if (!kind || *kind != S_IFREG) {
      logger_.warn("/etc/resolv.conf in the tree is {}: {} runs without the host's name service",
                   kind ? "not a regular file" : "missing", argv.front());
      network = base::Network::NotNeeded;
    }
  }
  auto command = base::sandbox(seam_, sandbox_, root_, std::move(argv), network, output);
  logger_.debug("Running in the sandbox: {}", command.display());
  return command;
}

}  // namespace oak::stage
