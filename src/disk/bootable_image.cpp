// The bootable disk image: a raw file, partitioned and filled through a loop device
// and a mount, or without either straight in the file.
#include <filesystem>

#include "base/files.h"
#include "base/scope_guard.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "boot/loader.h"
#include "boot/uki.h"
#include "boot/verity.h"
#include "disk/image.h"
#include "disk/layout_image.h"
#include "disk/reproducible.h"
#include "disk/resources.h"
#include "stage/tree_writer.h"

namespace oak::disk {

using base::Status;

namespace {

// The image's steps show their programs' own output, where the run shows it.
base::Privileged shown(const ImageRequest& request, std::string context = {}) {
  return {.output = request.sandbox.shown, .context = std::move(context)};
}

// Identities chosen before anything is made: the boot files name them.
struct Ids {
  std::string rootUuid;
  std::string espUuid;  // empty without an EFI system partition
};

// Random, or derived from the seed of a reproducible build.
base::Result<Ids> planIds(const Layout& layout, const std::optional<repro::Seed>& seed) {
  Ids ids;
  OAK_ASSIGN(ids.rootUuid, rootUuidFor(seed));
  if (layout.espNumber) {
    OAK_ASSIGN(ids.espUuid, espVolumeIdFor(seed));
  }
  return ids;
}

boot::BootTarget bootTarget(const ImageRequest& request, const std::string& root, const std::string& loopDevice,
                            const Ids& ids, const base::MountNamespace* ns = nullptr) {
  return {.plan = request.plan.boot,
          .root = root,
          .work = request.work,
          .loopDevice = loopDevice,
          .imageFile = loopDevice.empty() ? request.outputPath : std::string(),
          .mountNamespace = ns,
          .rootUuid = ids.rootUuid,
          .espUuid = ids.espUuid,
          .shown = request.sandbox.shown,
          .seam = request.seam};
}

// The loop device's owner comes from the caller, made the moment losetup named it,
// and outlives the mount owner here, so it is released after the unmount.
Status throughLoop(const ImageRequest& request, const LoopAttachment& loop, const Ids& ids,
                   const base::Logger& logger) {
  const Layout& layout = request.plan.layout;
  const std::string& loopDevice = loop.device();
  logger.info("Loop device: {}", loopDevice);
  for (auto& step : partedCommands(loopDevice, layout))
    OAK_TRY(base::runPrivileged(request.seam, std::move(step.argv), shown(request, step.context)));
  const std::string partition = loopDevice + "p1";
  logger.info("Partition device: {}", partition);
  OAK_TRY(base::runPrivileged(request.seam, {"mkfs.ext4", "-U", ids.rootUuid, partition}, shown(request, "failed to format partition")));

  const std::string mountPoint = request.work.mount();
  OAK_TRY_WRAP(base::makeDirs(mountPoint, 0755), "failed to create mount point");
  // Mounted in a namespace of its own, the image is seen by no other process: one
  // that copies the host's mounts meanwhile (a rootless podman's pause process)
  // cannot keep the loop device. Every later step reaches it through the holder's
  // view; declared before the mount, the namespace outlives the unmount.
  OAK_ASSIGN(const base::MountNamespace ns, base::MountNamespace::start(request.seam));
  OAK_TRY(base::runPrivileged(request.seam, ns.inside({"mount", partition, mountPoint}), shown(request, "failed to mount partition")));
  MountedFileSystem mounted(request.seam, mountPoint, logger, &ns, request.journal);
  const std::string image = ns.view(mountPoint);

  logger.info("Copying rootfs content");
  OAK_TRY(base::runPrivileged(request.seam, {"cp", "-a", request.rootfs + "/.", image + "/"}, shown(request, "failed to copy rootfs")));
  // cp -a as root keeps every owner; only the top of the new file system is
  // handed to root. A recursive chown would strip setuid and setgid bits.
  if (auto r = base::runPrivileged(request.seam, {"chown", "root:root", image}, shown(request)); !r)
    logger.warn("Could not fix ownership: {}", r.error().message());
  OAK_TRY_WRAP(boot::installBootFiles(bootTarget(request, image, loopDevice, ids, &ns), logger),
               "failed to setup minimal bootable system");
  return {};
}

// No device and no mount: parted on the file itself, the boot files written into the
// tree, and mkfs.ext4 filling the root partition from the tree at its offset. As root,
// so the tree's owners, setuid bits and xattrs are kept.
// Made while the tree still has ukify; the tools then leave before the fill.
// A verified root's images wait for its root hash: they are made with its placeholder
// and signed once the hash tree is made. The initrd that opens the root comes first.
base::Result<std::vector<boot::EspFile>> makeKernelImages(const ImageRequest& request, const std::string& cmdline,
                                                          const base::Logger& logger) {
  const stage::TreeWriter tree(request.seam, request.rootfs, request.work.root(), logger, request.sandbox);
  const std::optional<repro::Seed>& seed = request.plan.seed;
  if (request.plan.boot.verity) OAK_TRY(boot::prepareVerityTree(tree));
  OAK_ASSIGN(auto files, boot::makeUkiFiles(tree, request.plan.boot, cmdline, request.work.ukiDir(),
                                            seed ? std::optional(seed->epoch) : std::nullopt,
                                            request.plan.boot.verity ? boot::Sign::Later : boot::Sign::Now));
  OAK_TRY(boot::removeBootTools(tree));
  return files;
}

// The command line of a layout's kernel images: a verified root's names its two
// partitions and, until the hash tree is made, the root hash's placeholder.
std::string kernelImageCommandLine(const ImageRequest& request, const Ids& ids, const LayoutIds& layoutIds) {
  const boot::BootPlan& plan = request.plan.boot;
  if (!plan.verity) return boot::kernelCommandLine(plan.kernelArgs, ids.rootUuid, plan.arch);
  std::string data, hash;
  const auto& parts = request.plan.layout.partitions;
  for (size_t i = 0; i < parts.size() && i < layoutIds.partGuids.size(); ++i) {
    if (parts[i].request.type == recipe::PartitionType::Root) data = layoutIds.partGuids[i];
    if (parts[i].request.type == recipe::PartitionType::RootVerity) hash = layoutIds.partGuids[i];
  }
  return boot::verityCommandLine(plan.kernelArgs, data, hash, boot::kRootHashPlaceholder, plan.arch);
}

// `tree` is the one the file system is filled from: the request's, or an overlay of it.
Status withoutLoop(const ImageRequest& request, const std::string& tree, const Ids& ids, const base::Logger& logger,
                   std::vector<boot::EspFile>& ukiFiles) {
  const Layout& layout = request.plan.layout;
  const std::optional<repro::Seed>& seed = request.plan.seed;
  logger.info("Building the image without a loop device");
  for (auto& step : partedCommands(request.outputPath, layout)) {
    const std::string program = step.argv.front();
    step.argv.erase(step.argv.begin());
    OAK_TRY(base::runStep(base::cmd(program, std::move(step.argv), base::Output::Discard), step.context));
  }
  if (seed) OAK_TRY(fixPartitionGuids(request.outputPath, layout, *seed));
  OAK_TRY_WRAP(boot::installBootFiles(bootTarget(request, tree, "", ids), logger),
               "failed to setup minimal bootable system");
  if (request.plan.boot.loader == boot::Loader::Uki) {
    OAK_ASSIGN(ukiFiles, makeKernelImages(request,
                                          boot::kernelCommandLine(request.plan.boot.kernelArgs, ids.rootUuid,
                                                                  request.plan.boot.arch),
                                          logger));
  }
  if (seed) {
    OAK_TRY(removeVaryingFiles(request.seam, request.rootfs));
    OAK_TRY(clampTreeTimes(request.seam, request.rootfs, *seed));
  }
  logger.info("Filling the root file system from the tree");
  OAK_TRY(base::runPrivileged(request.seam, mkfsFromTree(tree, request.outputPath, layout, ids.rootUuid, seed),
                              shown(request, "failed to format partition")));
  if (seed) OAK_TRY(fixChangeTimes(request.seam, request.rootfs, request.outputPath, layout, *seed));
  return {};
}

}  // namespace

base::Result<TreeUse> createBootableImage(const ImageRequest& request, const base::Logger& logger) {
  logger.info("Creating bootable disk image");
  const ImagePlan& plan = request.plan;
  // Before anything is made or attached.
  if (!plan.layoutError.empty()) return base::fail(plan.layoutError);
  const Layout& layout = plan.layout;
  // The staged kernel images go with the step, however it ends.
  base::ScopeGuard staging([dir = request.work.ukiDir()] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  std::vector<boot::EspFile> ukiFiles;
  if (!layout.partitions.empty()) {
    // A layout is always made so, in either privilege mode.
    logger.info("Building the image without a loop device");
    OAK_TRY(checkLayoutTools(layout));
    OAK_TRY_WRAP(createRawImage(request.outputPath, plan.sizeBytes, logger, request.sandbox.shown), "failed to create raw image");
    OAK_ASSIGN(const Ids ids, planIds(layout, plan.seed));
    OAK_ASSIGN(const LayoutIds layoutIds, planLayoutIds(layout, ids.rootUuid, ids.espUuid, plan.seed));
    const boot::BootTarget target = layoutBootTarget(bootTarget(request, request.rootfs, "", ids), layout, layoutIds);
    OAK_ASSIGN(const LayoutMade made, writeLayoutImage(request, target, layoutIds, logger, [&]() -> Status {
      if (plan.boot.loader != boot::Loader::Uki) return {};
      OAK_ASSIGN(ukiFiles, makeKernelImages(request, kernelImageCommandLine(request, ids, layoutIds), logger));
      return {};
    }));
    if (plan.boot.verity)
      OAK_TRY(boot::finishUkiFiles(plan.boot, ukiFiles, made.rootHash,
                                   plan.seed ? std::optional(plan.seed->epoch) : std::nullopt));
    if (layout.espNumber)
      OAK_TRY(writeEfiPartition(request.seam, request.outputPath, layout, request.work, ids.rootUuid, ids.espUuid,
                                plan.seed.has_value(), logger, plan.boot.arch, request.rootfs, request.sandbox,
                                ukiFiles));
    logger.info("Bootable disk image created successfully");
    return TreeUse::Written;
  }
  bool loopless = plan.loopless;
  OAK_TRY_WRAP(createRawImage(request.outputPath, plan.sizeBytes, logger, request.sandbox.shown), "failed to create raw image");
  std::unique_ptr<TreeOverlay> overlay;
  if (loopless && plan.treeOverlay) {
    auto mounted = TreeOverlay::mount(request.seam, request.rootfs, request.work, logger);
    if (mounted) {
      overlay = std::move(*mounted);
    } else {
      logger.warn("Could not mount an overlay of the tree ({}), building the image through a loop device",
                  mounted.error().message());
      loopless = false;
    }
  }
  if (!loopless && !base::exists("/dev/loop-control")) {
    logger.warn("No loop devices on this host, building the image without them");
    loopless = true;
  }

  // Either way of filling the image writes the plan's layout.
  OAK_ASSIGN(const Ids ids, planIds(layout, plan.seed));
  if (!loopless) {
    auto attach =
        base::runPrivileged(request.seam, {"losetup", "--find", "--show", request.outputPath}, {.output = base::Output::CaptureStdout});
    if (!attach) {
      logger.warn("Could not set up a loop device ({}), building the image without one", attach.error().message());
      loopless = true;
    } else {
      const std::string loopDevice = base::trimSpace(*attach);
      // Without a device name every later command would act on nothing (or on "p1").
      if (loopDevice.empty()) return base::fail("failed to set up loop device: losetup printed no device");
      // Owned before anything else can fail: every way out from here detaches it.
      const LoopAttachment loop(request.seam, loopDevice, request.outputPath, logger, request.journal);
      OAK_TRY(throughLoop(request, loop, ids, logger));
    }
  }
  // The boot files went into the overlay's layer, which goes with it.
  const bool treeWritten = loopless && !overlay;
  if (loopless) OAK_TRY(withoutLoop(request, overlay ? overlay->root() : request.rootfs, ids, logger, ukiFiles));
  overlay.reset();
  if (layout.espNumber)
    OAK_TRY(writeEfiPartition(request.seam, request.outputPath, layout, request.work, ids.rootUuid, ids.espUuid,
                              plan.seed.has_value(), logger, plan.boot.arch, request.rootfs, request.sandbox,
                              ukiFiles));

  logger.info("Bootable disk image created successfully");
  return treeWritten ? TreeUse::Written : TreeUse::Read;
}

}  // namespace oak::disk
