#include "base/terminal_hand_over.h"

#include <unistd.h>

namespace oak::base {

bool interactiveTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

TerminalHandOver::TerminalHandOver() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  saved_ = ::sigaction(SIGINT, &ignore, &previous_) == 0;
}

TerminalHandOver::~TerminalHandOver() {
  // An interactive shell makes its own group the foreground one and gives it back as it
  // exits; one that was killed cannot, and the tool would then stop at its next read.
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
    struct sigaction ignore{}, ttou{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGTTOU, &ignore, &ttou) == 0) {
      (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      ::sigaction(SIGTTOU, &ttou, nullptr);
    }
  }
  if (saved_) ::sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace oak::base
