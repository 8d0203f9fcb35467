/*
 * Decides whether programs of a given architecture can run on this host, natively or through a
 * binfmt_misc interpreter. The native test compares the kernel's machine name. The interpreter
 * check reads the directory it is handed as plain files, going from mount to entry to enabled
 * state to flags, and stops at the first thing lacking. Each refusal ends in one message that
 * joins the reason with setup instructions.
 */
#include "container/binfmt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/strings.h"

namespace oak::container {

namespace {

std::string setUpText(const recipe::ArchitectureFacts& arch, const std::string& dir) {
  const std::string entry(arch.interpreter);
  return fmt::format(
      "to set it up, as root: install the package qemu-user-static; mount binfmt_misc "
      "(mount -t binfmt_misc binfmt_misc {0}); register the interpreter from /usr/lib/binfmt.d/{1}.conf "
      "(sed -n 's/^\\(:{1}:.*\\)$/\\1/p' /usr/lib/binfmt.d/{1}.conf > {0}/register), "
      "or with binfmt-support: update-binfmts --enable {1}",
      dir, entry);
}

base::Error notReady(const recipe::ArchitectureFacts& arch, const std::string& dir, const std::string& why) {
  std::string machine = "this";
  // When uname fails the message still reads well: "on this this host" is avoided by keeping the
  // word out of the format text.
  if (struct utsname u{}; ::uname(&u) == 0) machine = u.machine;
  return base::Error(fmt::format("cannot run {} programs on this {} host: {}; {}", arch.name, machine, why,
                                 setUpText(arch, dir)));
}

// An entry is a few lines; anything but a regular file (a FIFO where the directory
// was pointed elsewhere) is no entry, and is never waited on.
base::Result<std::string> readEntry(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  // The type is checked on the open descriptor rather than the path, so the file tested is the one
  // then read.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::failf("{} is not a binfmt_misc entry", path);
  return base::readAll(fd.get(), path, 64 * 1024);
}

}  // namespace

std::string binfmtMiscDir(const std::string& given) {
  if (!given.empty()) return given;
  return kBinfmtMiscDir;
}

bool runsNatively(const recipe::ArchitectureFacts& arch) {
  struct utsname u{};
  // A failed uname counts as not native.
  return ::uname(&u) == 0 && arch.machine == u.machine;
}

base::Status checkInterpreter(const recipe::ArchitectureFacts& arch, const std::string& binfmtDir) {
  if (::access(base::joinPath(binfmtDir, "register").c_str(), F_OK) != 0)
    return std::unexpected(notReady(arch, binfmtDir, fmt::format("binfmt_misc is not mounted on {}", binfmtDir)));
  const std::string entry = base::joinPath(binfmtDir, std::string(arch.interpreter));
  auto text = readEntry(entry);
  // Whatever stopped the read, absent file or wrong file type, is reported as no registered
  // interpreter; the read's own error is dropped.
  if (!text)
    return std::unexpected(notReady(arch, binfmtDir, fmt::format("no {} interpreter is registered", arch.interpreter)));
  bool enabled = false;
  std::string flags;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line == "enabled") enabled = true;
    // "flags: OCF" leaves "OCF" once the six-character prefix and the space are gone; an entry
    // with no such line leaves flags empty and is refused below.
    if (line.rfind("flags:", 0) == 0) flags = base::trimSpace(line.substr(6));
  }
  if (!enabled) return std::unexpected(notReady(arch, binfmtDir, fmt::format("{} is disabled", arch.interpreter)));
  if (flags.find('F') == std::string::npos)
    return std::unexpected(notReady(
        arch, binfmtDir,
        fmt::format("{} is registered without the F flag (flags: {}), so it cannot run inside the sandbox; "
                    "remove it first (echo -1 > {})",
                    arch.interpreter, flags.empty() ? "none" : flags, entry)));
  return {};
}

}  // namespace oak::container
