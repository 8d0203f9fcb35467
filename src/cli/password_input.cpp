/*
 * Reads a single line from a descriptor and checks it as a password, whether it comes from a
 * terminal, a pipe or a file. Both entry points end in the same read loop, so the same length and
 * character rules hold for each. The terminal path turns echo off around that loop and puts the
 * saved settings back however the loop returns.
 */
#include "cli/password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/owners.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "cli/console.h"

namespace oak::cli {

namespace {

base::Result<std::string> readLine(int fd, std::string_view source) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);  // one byte at a time: nothing after the line is taken
    // A signal that did not interrupt the run only restarts the read.
    if (n < 0 && errno == EINTR && !base::interrupted()) continue;
    if (n < 0 && errno == EINTR) return base::failf("reading the password from {}: interrupted", source);
    if (n < 0) return base::failf("reading the password from {}: {}", source, base::errnoText(errno));
    // End of input closes a line too: "abc" without a newline is taken, a bare newline gives an
    // empty password, and no bytes at all fail.
    if (n == 0 || c == '\n') {
      if (n == 0 && !any) return base::failf("no password on {} (its first line is read)", source);
      break;
    }
    any = true;
    if (line.size() >= kMaxPasswordBytes)
      return base::failf("the password on {} is longer than {} bytes", source, kMaxPasswordBytes);
    line += c;
  }
  // Dropped before the check below, which would refuse the carriage return of a CRLF file.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return base::failf("the password on {} has a control character, which a console cannot take", source);
  }
  return line;
}

}  // namespace

base::Result<std::string> readPasswordLine(int fd, std::string_view source, std::string_view prompt) {
  termios saved{};
  if (::isatty(fd) && ::tcgetattr(fd, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    writeErr(prompt);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    base::ScopeGuard restore([&] {
      ::tcsetattr(fd, TCSAFLUSH, &saved);
      writeErr("\n");
    });
    return readLine(fd, source);
  }
  return readLine(fd, source);
}

base::Result<std::string> readPasswordFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  return readLine(fd.get(), path);
}

}  // namespace oak::cli
