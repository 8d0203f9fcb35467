#pragma once
// A shell (or one command) in a tree, in the very sandbox a stage's programs run in,
// on the tool's terminal.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/runner.h"
#include "stage/tree_writer.h"

namespace oak::system {

// The sandbox vector: `command` as given, or, when it is empty, the tree's /bin/bash
// (else /bin/sh) with the caller's TERM; both start in the tree's "/". Standard input
// is the tool's own.
base::Result<base::Command> treeShellCommand(const stage::TreeWriter& tree, const std::vector<std::string>& command);

// Runs treeShellCommand on the terminal with Ctrl-C left to it; its exit status.
base::Result<int> runTreeShell(const stage::TreeWriter& tree, const std::vector<std::string>& command);

// The number in the runner's "exit status N", or nothing for any other failure.
std::optional<int> exitStatusOf(const base::Error& failure);

}  // namespace oak::system
