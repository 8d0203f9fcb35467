#include "disk/resources.h"

#include "base/runner.h"

namespace oak::disk {
namespace {

HoldJournal* gJournal = nullptr;

// Release commands must run even after an interrupt; there is nothing better to do
// on the way out than to go on, but a failed release stays in the journal.
bool release(std::vector<std::string> argv) {
  return base::runPrivileged(std::move(argv), {.onInterrupt = base::OnInterrupt::RunAnyway}).has_value();
}

void noteHeld(std::string_view kind, const std::string& what) {
  if (gJournal) gJournal->held(kind, what);
}
void noteReleased(std::string_view kind, const std::string& what) {
  if (gJournal) gJournal->released(kind, what);
}

}  // namespace

void setHoldJournal(HoldJournal* journal) { gJournal = journal; }

LoopAttachment::LoopAttachment(std::string device, const base::Logger& logger)
    : device_(std::move(device)), logger_(logger) {
  noteHeld("loop", device_);
}

LoopAttachment::~LoopAttachment() {
  logger_.info("Cleaning up loop device: {}", device_);
  // losetup -d leaves the partition nodes parted made; partx removes them first.
  release({"partx", "-d", device_});
  if (release({"losetup", "-d", device_})) noteReleased("loop", device_);
}

MountedFileSystem::MountedFileSystem(std::string mountPoint, const base::Logger& logger)
    : mountPoint_(std::move(mountPoint)), logger_(logger) {
  noteHeld("mount", mountPoint_);
}

MountedFileSystem::~MountedFileSystem() {
  logger_.info("Unmounting {}", mountPoint_);
  if (release({"umount", mountPoint_})) noteReleased("mount", mountPoint_);
}

}  // namespace oak::disk
