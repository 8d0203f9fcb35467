// The EFI system partition, made as a FAT image without mounting anything (the
// build host may have no vfat driver) and written into its place in the image.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "boot/loader.h"
#include "boot/verity.h"
#include "disk/image.h"

namespace oak::disk {

using base::Status;

namespace {

// Both streams captured: mtools and mkfs.vfat say why in their own words.
base::Command tool(std::string program, std::vector<std::string> args) {
  return base::cmd(std::move(program), std::move(args), base::Output::CaptureCombined);
}

// Each file's directories first (parents before children, once), then the files.
Status copyStaged(const std::string& fatImage, const std::vector<boot::EspFile>& staged) {
  std::vector<std::string> dirs;
  for (const auto& file : staged) {
    for (size_t slash = file.espPath.find('/'); slash != std::string::npos; slash = file.espPath.find('/', slash + 1)) {
      std::string dir = "::/" + file.espPath.substr(0, slash);
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
  }
  std::vector<std::string> mmd{"-i", fatImage};
  mmd.insert(mmd.end(), dirs.begin(), dirs.end());
  OAK_TRY(base::runStep(tool("mmd", std::move(mmd)), "failed to create the EFI system partition's directories"));
  for (const auto& file : staged)
    OAK_TRY(base::runStep(tool("mcopy", {"-i", fatImage, file.hostPath, "::/" + file.espPath}),
                          fmt::format("failed to copy {} into the EFI system partition", file.espPath)));
  return {};
}

}  // namespace

Status writeEfiPartition(const base::PrivilegedSeam& seam, const std::string& imagePath, const Layout& layout, const base::WorkLayout& work,
                         const std::string& rootUuid, const std::string& volumeId, bool fixedTimes,
                         const base::Logger& logger, recipe::Architecture arch, const std::string& tree,
                         const base::SandboxEnvironment& sandbox, const std::vector<boot::EspFile>& staged) {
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
  if (staged.empty()) OAK_TRY(boot::makeEfiLoader(seam, dir, rootUuid, logger, arch, tree, sandbox));

  std::string volume = volumeId;
  std::erase(volume, '-');
  std::vector<std::string> mkfs{"-C", "-F", "32", "-i", volume, "-n", "ESP", fatImage,
                                std::to_string(layout.espBytes() / 1024)};
  // dosfstools reads no SOURCE_DATE_EPOCH: its fixed times keep a rebuild's ESP the same.
  // (mtools takes its times from SOURCE_DATE_EPOCH itself.)
  if (fixedTimes) mkfs.insert(mkfs.begin(), "--invariant");
  OAK_TRY(base::runStep(tool("mkfs.vfat", std::move(mkfs)), "failed to format the EFI system partition"));
  if (staged.empty()) {
    OAK_TRY(base::runStep(tool("mmd", {"-i", fatImage, "::/EFI", "::/EFI/BOOT"}), "failed to create EFI/BOOT"));
    for (const std::string& file : {std::string(recipe::factsOf(arch).efiLoader), std::string("grub.cfg")})
      OAK_TRY(base::runStep(tool("mcopy", {"-i", fatImage, base::joinPath(dir, file), "::/EFI/BOOT/" + file}),
                            fmt::format("failed to copy {} into the EFI system partition", file)));
  } else {
    OAK_TRY(copyStaged(fatImage, staged));
  }
  // Only the FAT image's data: reading its 256 MiB of holes took half a second.
  OAK_TRY_WRAP(base::writeDataAt(fatImage, imagePath, static_cast<off_t>(layout.espFirst * kSector)),
               "failed to write the EFI system partition");
  return {};
}

}  // namespace oak::disk

namespace oak::disk {

base::Result<std::vector<EspDigest>> espBinaries(const std::string& imagePath, const Layout& layout,
                                                 const base::WorkLayout& work, const FileHash& sha256,
                                                 const FileHash& sha1) {
  std::vector<EspDigest> out;
  if (!layout.espNumber) return out;
  // mtools reads a FAT file system inside a file at a byte offset: nothing is attached.
  const std::string fat = fmt::format("{}@@{}", imagePath, layout.espFirst * kSector);
  OAK_ASSIGN(const std::string listing, base::runStep(tool("mdir", {"-/", "-b", "-i", fat, "::/"}),
                                                      "failed to list the EFI system partition"));
  const std::string copy = base::joinPath(work.root(), "esp-binary.efi");
  base::ScopeGuard remove([&copy] {
    std::error_code ec;
    std::filesystem::remove(copy, ec);
  });
  for (const auto line : base::splitLines(listing)) {
    std::string path = base::trimSpace(line);
    if (!path.starts_with("::/")) continue;
    path.erase(0, 3);
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.ends_with(".efi")) continue;
    OAK_TRY(base::runStep(tool("mcopy", {"-o", "-n", "-i", fat, "::/" + path, copy}),
                          fmt::format("failed to read {} from the EFI system partition", path)));
    OAK_ASSIGN(std::string digest, sha256(copy));
    OAK_ASSIGN(std::string older, sha1(copy));
    std::string rootHash;
    if (lower.starts_with("efi/linux/")) {
      OAK_ASSIGN(const auto found, boot::rootHashInFile(copy));
      rootHash = found.value_or("");
    }
    out.push_back({std::move(path), std::move(digest), std::move(older), std::move(rootHash)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace oak::disk
