#include "disk/resources.h"

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"

namespace oak::disk {
namespace {

// Release commands must run even after an interrupt; there is nothing better to do
// on the way out than to go on, but a failed release stays in the journal.
bool release(const base::PrivilegedSeam& seam, std::vector<std::string> argv) {
  return base::runPrivileged(seam, std::move(argv), {.onInterrupt = base::OnInterrupt::RunAnyway}).has_value();
}

void noteHeld(HoldJournal* journal, std::string_view kind, const std::string& what) {
  if (journal) journal->held(kind, what);
}
void noteReleased(HoldJournal* journal, std::string_view kind, const std::string& what) {
  if (journal) journal->released(kind, what);
}

// losetup -d returns before the kernel has torn the device down (it waits for the
// device's last opener): the image counts as released once no device lists it. The
// devices still listed after a bound.
std::vector<std::string> awaitTornDown(const base::PrivilegedSeam& seam, const std::string& image) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto devices = devicesOf(seam, image);
    if (!devices || devices->empty()) return {};
    if (std::chrono::steady_clock::now() >= until) return *devices;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::vector<std::string> parseLoopDevices(std::string_view losetupOutput) {
  std::vector<std::string> devices;
  for (const auto line : base::splitLines(losetupOutput)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    devices.emplace_back(line.substr(0, colon));
  }
  return devices;
}

base::Result<std::vector<std::string>> devicesOf(const base::PrivilegedSeam& seam, const std::string& image) {
  auto listed = base::runPrivileged(seam, {"losetup", "-j", image},
                                    {.output = base::Output::CaptureStdout, .onInterrupt = base::OnInterrupt::RunAnyway});
  if (!listed) return base::failWrap(listed.error(), fmt::format("list the loop devices of {}", image));
  return parseLoopDevices(*listed);
}

base::Result<std::vector<std::string>> detachAllFrom(const base::PrivilegedSeam& seam, const std::string& image, std::string_view why,
                                                     const base::Logger& logger) {
  OAK_ASSIGN(const auto devices, devicesOf(seam, image));
  if (devices.empty()) return devices;
  for (const auto& device : devices) {
    logger.warn("Detaching loop device {} of {} ({})", device, image, why);
    release(seam, {"partx", "-d", device});
    auto r = base::runPrivileged(seam, {"losetup", "-d", device},
                                 {.output = base::Output::CaptureCombined, .onInterrupt = base::OnInterrupt::RunAnyway});
    if (!r) return base::failWrap(r.error(), fmt::format("detach {}", device));
  }
  return awaitTornDown(seam, image);
}

LoopAttachment::LoopAttachment(const base::PrivilegedSeam& seam, std::string device, std::string image,
                               const base::Logger& logger, HoldJournal* journal)
    : seam_(seam), device_(std::move(device)), image_(std::move(image)), logger_(logger), journal_(journal) {
  noteHeld(journal_, "loop", device_);
}

LoopAttachment::~LoopAttachment() {
  logger_.info("Cleaning up loop device: {}", device_);
  // losetup -d leaves the partition nodes parted made; partx removes them first.
  release(seam_, {"partx", "-d", device_});
  if (release(seam_, {"losetup", "-d", device_})) {
    if (!awaitTornDown(seam_, image_).empty())
      logger_.warn("Loop device {} of {} is still held open elsewhere (a mount namespace made while the image "
                   "was mounted keeps a copy of its mount); the image's file system was synced before it was "
                   "unmounted",
                   device_, image_);
    noteReleased(journal_, "loop", device_);
  }
}

MountedFileSystem::MountedFileSystem(const base::PrivilegedSeam& seam, std::string mountPoint,
                                     const base::Logger& logger, const base::MountNamespace* ns, HoldJournal* journal)
    : seam_(seam), mountPoint_(std::move(mountPoint)), logger_(logger), ns_(ns), journal_(journal) {
  noteHeld(journal_, "mount", mountPoint_);
}

MountedFileSystem::~MountedFileSystem() {
  logger_.info("Unmounting {}", mountPoint_);
  // umount writes the file system back only when it holds the last reference; a mount
  // namespace made while it was mounted on the host (a rootless podman starting its
  // pause process) keeps another. Synced first, the image is whole either way.
  auto in = [this](std::vector<std::string> argv) { return ns_ ? ns_->inside(std::move(argv)) : argv; };
  release(seam_, in({"sync", "-f", mountPoint_}));
  if (release(seam_, in({"umount", mountPoint_}))) noteReleased(journal_, "mount", mountPoint_);
}

TreeOverlay::TreeOverlay(const base::PrivilegedSeam& seam, base::MountNamespace ns, std::string layers,
                         std::string mountPoint, const base::Logger& logger)
    : seam_(seam), ns_(std::move(ns)), layers_(std::move(layers)), mountPoint_(std::move(mountPoint)),
      view_(ns_.view(mountPoint_)), logger_(logger) {}

base::Result<std::unique_ptr<TreeOverlay>> TreeOverlay::mount(const base::PrivilegedSeam& seam, const std::string& tree,
                                                              const base::WorkLayout& work, const base::Logger& logger) {
  const std::string layers = work.overlayLayers(), mountPoint = work.mount();
  const std::string upper = base::joinPath(layers, "upper"), scratch = base::joinPath(layers, "work");
  // The mount options separate with commas and the lower layers with colons.
  for (const std::string& path : {tree, layers})
    if (path.find_first_of(",:\\") != std::string::npos)
      return base::failf("an overlay cannot name {}: it holds a comma, colon or backslash", path);
  auto privileged = [&seam](std::vector<std::string> argv, const std::string& what) -> base::Status {
    OAK_TRY(base::runPrivileged(seam, std::move(argv), {.output = base::Output::CaptureCombined, .context = what}));
    return {};
  };
  // What a killed build left goes first; the layer holds files only root may remove.
  OAK_TRY(privileged({"rm", "-rf", "--one-file-system", layers}, "failed to remove the old overlay"));
  OAK_ASSIGN(base::MountNamespace ns, base::MountNamespace::start(seam));
  // Owned from here: whatever fails next, the layer goes.
  std::unique_ptr<TreeOverlay> overlay(new TreeOverlay(seam, std::move(ns), layers, mountPoint, logger));
  OAK_TRY_WRAP(base::makeDirs(layers, 0700), "failed to create the overlay's directory");
  OAK_TRY_WRAP(base::makeDirs(mountPoint, 0755), "failed to create mount point");
  // The merged tree's top is the upper layer's: it gets the tree's mode, owner and time.
  // volatile: the layer is thrown away, so nothing syncs the host's file system for it.
  OAK_TRY(privileged({"mkdir", upper, scratch}, "failed to create the overlay's layer"));
  OAK_TRY(privileged({"chmod", "--reference=" + tree, upper}, "failed to set the overlay's mode"));
  OAK_TRY(privileged({"chown", "--reference=" + tree, upper}, "failed to set the overlay's owner"));
  OAK_TRY(privileged({"touch", "--no-dereference", "--reference=" + tree, upper}, "failed to set the overlay's time"));
  OAK_TRY(privileged(overlay->ns_.inside({"mount", "-t", "overlay", "overlay", "-o",
                                          fmt::format("lowerdir={},upperdir={},workdir={},volatile", tree, upper, scratch),
                                          mountPoint}),
                     "failed to mount an overlay of the tree"));
  overlay->mounted_ = true;
  logger.info("Tree overlay mounted at {}", mountPoint);
  return overlay;
}

TreeOverlay::~TreeOverlay() {
  // Nothing to write back: the upper layer is thrown away.
  if (mounted_) {
    logger_.info("Unmounting {}", mountPoint_);
    release(seam_, ns_.inside({"umount", mountPoint_}));
  }
  if (!release(seam_, {"rm", "-rf", "--one-file-system", layers_}))
    logger_.warn("Could not remove the tree overlay's layer {}", layers_);
}

}  // namespace oak::disk
