#pragma once
// What the command runner and the child-process owner share: owners of the
// posix_spawn attribute objects, and the text of a signal as failures name it.

#include <spawn.h>

#include <string>

namespace oak::base {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// "terminated", "killed": the system's name of the signal in lower case.
std::string signalName(int sig);

}  // namespace oak::base
