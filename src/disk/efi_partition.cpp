// The EFI system partition, made as a FAT image without mounting anything (the
// build host may have no vfat driver) and written into its place in the image.
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "boot/loader.h"
#include "disk/image.h"

namespace oak::disk {

using base::Status;

namespace {

// Both streams captured: mtools and mkfs.vfat say why in their own words.
base::Command tool(std::string program, std::vector<std::string> args) {
  return base::cmd(std::move(program), std::move(args), base::Output::CaptureCombined);
}

}  // namespace

Status writeEfiPartition(const std::string& imagePath, const Layout& layout, const base::WorkLayout& work,
                         const std::string& rootUuid, const std::string& volumeId, bool fixedTimes,
                         const base::Logger& logger, recipe::Architecture arch, const std::string& tree,
                         const base::SandboxEnvironment& sandbox) {
  logger.info("Creating EFI system partition");
  const std::string dir = work.espDir();
  const std::string fatImage = work.espImage();
  // Leftovers of an earlier run would make mkfs.vfat -C refuse the file.
  auto removeAll = [dir, fatImage] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove(fatImage, ec);
  };
  removeAll();
  base::ScopeGuard cleanup(removeAll);
  OAK_TRY_WRAP(base::makeDirs(dir, 0755), "failed to create the EFI staging directory");
  OAK_TRY(boot::makeEfiLoader(dir, rootUuid, logger, arch, tree, sandbox));

  std::string volume = volumeId;
  std::erase(volume, '-');
  std::vector<std::string> mkfs{"-C", "-F", "32", "-i", volume, "-n", "ESP", fatImage,
                                std::to_string(layout.espBytes() / 1024)};
  // dosfstools reads no SOURCE_DATE_EPOCH: its fixed times keep a rebuild's ESP the same.
  // (mtools takes its times from SOURCE_DATE_EPOCH itself.)
  if (fixedTimes) mkfs.insert(mkfs.begin(), "--invariant");
  OAK_TRY(base::runStep(tool("mkfs.vfat", std::move(mkfs)), "failed to format the EFI system partition"));
  OAK_TRY(base::runStep(tool("mmd", {"-i", fatImage, "::/EFI", "::/EFI/BOOT"}), "failed to create EFI/BOOT"));
  for (const std::string& file : {std::string(recipe::factsOf(arch).efiLoader), std::string("grub.cfg")})
    OAK_TRY(base::runStep(
        tool("mcopy", {"-i", fatImage, base::joinPath(dir, file), "::/EFI/BOOT/" + file}),
        fmt::format("failed to copy {} into the EFI system partition", file)));
  // Only the FAT image's data: reading its 256 MiB of holes took half a second.
  OAK_TRY_WRAP(base::writeDataAt(fatImage, imagePath, static_cast<off_t>(layout.espFirst * kSector)),
               "failed to write the EFI system partition");
  return {};
}

}  // namespace oak::disk
