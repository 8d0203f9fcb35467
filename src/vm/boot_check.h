#pragma once
// Boots an image under QEMU and holds the console dialogue with it until it
// succeeds, fails or runs out of time; QEMU is stopped on every way out.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vm/console_dialogue.h"
#include "vm/qemu_command.h"

namespace oak::vm {

struct BootRequest {
  QemuSetup machine;  // the firmware paths are filled in for UEFI
  DialogueScript script;
  std::chrono::seconds timeout{300};  // for the whole dialogue
  std::string keepLog;                // the serial transcript goes here (password masked), or nowhere
};

struct BootReport {
  bool success = false;
  std::string error;  // one line, password masked
  Milestones milestones;
  std::vector<CommandResult> results;
  Millis elapsed{0};
};

// Called once QEMU has started and then whenever the dialogue may have moved on,
// to show progress as it happens.
using BootProgress = std::function<void(const ConsoleDialogue&)>;

// An error when the machine cannot be started (no QEMU, no firmware, no log file);
// otherwise the report of how the boot went.
base::Result<BootReport> runBootCheck(BootRequest request, const BootProgress& progress);

}  // namespace oak::vm
