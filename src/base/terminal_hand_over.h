#pragma once
// While an interactive program of the image has the terminal: Ctrl-C belongs to it,
// not to the tool, and the terminal comes back to the tool's process group after.

#include <signal.h>

namespace oak::base {

// True when standard input and output are both a terminal.
bool interactiveTerminal();

class TerminalHandOver {
 public:
  // SIGINT is ignored by the tool from here on (a child's start resets it to the default).
  TerminalHandOver();
  // The tool's own SIGINT handling again, and the terminal's foreground group its own.
  ~TerminalHandOver();
  TerminalHandOver(const TerminalHandOver&) = delete;
  TerminalHandOver& operator=(const TerminalHandOver&) = delete;

 private:
  struct sigaction previous_{};
  bool saved_ = false;
};

}  // namespace oak::base
