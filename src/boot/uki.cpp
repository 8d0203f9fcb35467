// The unified kernel images and systemd-boot of a `boot: uki` image.
#include "boot/uki.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "boot/verity.h"
#include "system/apt.h"

namespace oak::boot {

using base::Status;

namespace {

// Relative to the tree. With an efiArch of "x64" this gives linuxx64.efi.stub, and the function
// below systemd-bootx64.efi.
std::string stubPath(const recipe::ArchitectureFacts& facts) {
  return fmt::format("usr/lib/systemd/boot/efi/linux{}.efi.stub", facts.efiArch);
}
std::string systemdBootPath(const recipe::ArchitectureFacts& facts) {
  return fmt::format("usr/lib/systemd/boot/efi/systemd-boot{}.efi", facts.efiArch);
}

bool inTree(const stage::TreeWriter& tree, const std::string& path) {
  // A path that cannot be resolved inside the tree counts as absent, so callers get no separate
  // error for it.
  auto found = tree.resolve(path);
  return found && base::exists(*found);
}

// Every kernel version in /boot with its initrd beside it, oldest first.
std::vector<std::string> kernelVersions(const std::string& bootDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> versions;
  // With an error code the iterator does not throw: a missing directory gives an empty list, which
  // makeUkiFiles reports as having no kernel.
  std::error_code ec;
  for (fs::directory_iterator it(bootDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "vmlinuz-" is 8 characters, so a name of that size carries no version, and substr(8) turns
    // vmlinuz-6.1.0 into 6.1.0.
    if (!name.starts_with("vmlinuz-") || name.size() == 8) continue;
    std::error_code statEc;
    // symlink_status does not follow links: an absolute target would be looked up on the host
    // instead of in the tree.
    if (fs::exists(fs::symlink_status(bootDir + "/initrd.img-" + name.substr(8), statEc)))
      versions.push_back(name.substr(8));
  }
  // Directory iteration promises no order, so sorting makes each run build and list the images in
  // the same sequence.
  std::sort(versions.begin(), versions.end());
  return versions;
}

// A file the sandbox wrote below the tree's /tmp, copied out to the host and removed
// there. With privilege: the sandbox's root made it, and an image's initrd makes it
// larger than a read into memory should be.
Status takeOut(const stage::TreeWriter& tree, const std::string& staged, const std::string& hostPath,
               std::string_view what) {
  auto found = tree.resolve(staged);
  if (!found) {
    (void)tree.remove(staged);
    return std::unexpected(found.error());
  }
  // The result is kept until the staged file is removed, so a failed copy leaves nothing in the
  // tree's /tmp and its own error is the one returned.
  auto copied = base::runPrivileged(tree.seam(), {"cp", "--", *found, hostPath},
                                    {.output = base::Output::CaptureCombined,
                                     .context = fmt::format("failed to stage {}", what)});
  (void)tree.remove(staged);
  if (!copied) return std::unexpected(copied.error());
  return {};
}

// Signed in place when the plan has a signer: the unsigned copy goes once sbsign is done.
Status signIfAsked(const BootPlan& plan, const std::string& hostPath, std::string_view what,
                   std::optional<std::int64_t> epoch) {
  if (!plan.signer) return {};
  const std::string unsigned_ = hostPath + ".unsigned";
  std::error_code ec;
  // Moved aside first because the signed output takes the original name, which the caller has
  // already chosen for the ESP list.
  std::filesystem::rename(hostPath, unsigned_, ec);
  if (ec) return base::failf("failed to sign {}: {}", what, ec.message());
  auto signedFile = base::runStep(signCommand(*plan.signer, unsigned_, hostPath, epoch), fmt::format("failed to sign {}", what));
  // Removed whether or not sbsign succeeded, so a failed signing does not leave the unsigned copy
  // behind.
  std::filesystem::remove(unsigned_, ec);
  if (!signedFile) return std::unexpected(signedFile.error());
  return {};
}

std::vector<std::string> toolPackages() { return {std::string(kUkifyPackage), std::string(kSystemdBootPackage)}; }

}  // namespace

// The paths are those seen inside the tree, where ukify runs. Each element is one argument, so a
// command line with spaces needs no quoting, and the @ makes ukify read os-release from the file.
std::vector<std::string> ukifyArguments(std::string_view kernelVersion, std::string_view cmdline,
                                        std::string_view output) {
  return {"ukify",
          "build",
          fmt::format("--linux=/boot/vmlinuz-{}", kernelVersion),
          fmt::format("--initrd=/boot/initrd.img-{}", kernelVersion),
          fmt::format("--cmdline={}", cmdline),
          "--os-release=@/etc/os-release",
          fmt::format("--uname={}", kernelVersion),
          fmt::format("--output={}", output)};
}

// A timeout of 0 boots the default entry without showing the menu, and "editor no" stops the
// kernel arguments from being edited there.
std::string loaderConfig() { return "timeout 0\neditor no\n"; }

Status installBootTools(const stage::TreeWriter& tree, recipe::Architecture arch) {
  const auto& facts = recipe::factsOf(arch);
  // Looks for the files rather than asking apt, and collects only what is absent, so a second call
  // on a complete tree does nothing.
  std::vector<std::string> missing;
  if (!inTree(tree, "usr/bin/ukify")) missing.emplace_back(kUkifyPackage);
  if (!inTree(tree, stubPath(facts)) || !inTree(tree, systemdBootPath(facts))) missing.emplace_back(kSystemdBootPackage);
  if (missing.empty()) return {};
  tree.logger().info("Installing {} into the tree: the unified kernel images are made with it",
                     base::formatList(missing));
  OAK_TRY(system::installPackages(tree, missing, system::Update::Yes, system::Clean::Yes));
  // Automatic, as their dependencies are: the image step purges them all once they served.
  std::vector<std::string> argv{"apt-mark", "auto"};
  // Only packages installed by this call are marked. Marking one the recipe had already installed
  // would let removeBootTools purge it.
  argv.insert(argv.end(), missing.begin(), missing.end());
  OAK_ASSIGN(auto command, tree.program(std::move(argv), base::Network::NotNeeded, base::Output::CaptureCombined));
  OAK_TRY(base::runStep(command, "failed to mark the boot tools as automatically installed"));
  return {};
}

// Returns what goes onto the ESP as pairs of host file and ESP path. The loader is listed twice,
// then one image per kernel, then loader.conf, so two kernels give five entries. Unless `sign` is
// Sign::Now the kernel images stay unsigned, for finishUkiFiles to change and sign; systemd-boot
// is signed here either way.
base::Result<std::vector<EspFile>> makeUkiFiles(const stage::TreeWriter& tree, const BootPlan& plan,
                                                std::string_view cmdline, const std::string& stageDir,
                                                std::optional<std::int64_t> epoch, Sign sign) {
  const auto& logger = tree.logger();
  const auto& facts = recipe::factsOf(plan.arch);
  OAK_ASSIGN(const std::string bootDir, tree.resolve("boot"));
  const auto versions = kernelVersions(bootDir);
  if (versions.empty())
    return base::fail("output.boot uki: no kernel with an initrd in /boot (a kernel stage with initramfs: true makes one)");
  if (!inTree(tree, "usr/bin/ukify") || !inTree(tree, systemdBootPath(facts)))
    return base::failf("output.boot uki: the tree has no ukify or systemd-boot ({} and {})", kUkifyPackage,
                       kSystemdBootPackage);
  OAK_TRY_WRAP(base::makeDirs(stageDir, 0755), "failed to create the kernel images' staging directory");

  std::vector<EspFile> files;
  const std::string loaderName = fmt::format("systemd-boot{}.efi", facts.efiArch);
  const std::string loader = base::joinPath(stageDir, loaderName);
  {
    OAK_ASSIGN(auto bytes, tree.read(systemdBootPath(facts)));
    if (!bytes || bytes->empty()) return base::failf("failed to read /{}", systemdBootPath(facts));
    OAK_TRY_WRAP(base::writeFile(loader, *bytes, 0644), "failed to stage systemd-boot");
  }
  // Both ESP entries below point at this one staged file, so it is signed once. EFI/BOOT is the
  // fallback directory firmware searches when no boot entry is set.
  OAK_TRY(signIfAsked(plan, loader, "systemd-boot", epoch));
  files.push_back({loader, "EFI/BOOT/" + std::string(facts.efiLoader)});
  files.push_back({loader, "EFI/systemd/" + loaderName});

  for (const std::string& version : versions) {
    logger.info("Making the unified kernel image of {}", version);
    const std::string name = fmt::format("oakrune-{}.efi", version);
    // Process 4321 and version 6.1.0 give tmp/oakrune-4321-oakrune-6.1.0.efi; the process number
    // keeps builds apart. The tree's methods take it without a leading slash, ukify with one.
    const std::string staged = fmt::format("tmp/oakrune-{}-{}", ::getpid(), name);
    OAK_ASSIGN(auto command, tree.program(ukifyArguments(version, cmdline, "/" + staged), base::Network::NotNeeded,
                                          base::Output::CaptureCombined));
    auto made = base::runStep(command, fmt::format("failed to make the unified kernel image of {}", version));
    // A failed ukify may have written part of its output, so that is removed before the error is
    // passed on.
    if (!made) {
      (void)tree.remove(staged);
      return std::unexpected(made.error());
    }
    const std::string hostPath = base::joinPath(stageDir, name);
    OAK_TRY(takeOut(tree, staged, hostPath, "the unified kernel image of " + version));
    if (sign == Sign::Now) OAK_TRY(signIfAsked(plan, hostPath, "the unified kernel image of " + version, epoch));
    files.push_back({hostPath, "EFI/Linux/" + name});
  }
  const std::string config = base::joinPath(stageDir, "loader.conf");
  OAK_TRY_WRAP(base::writeFile(config, loaderConfig(), 0644), "failed to write the loader configuration");
  files.push_back({config, "loader/loader.conf"});
  return files;
}

// Run on the list from makeUkiFiles once the root hash is known. The images must not be signed
// yet, since the hash changes their bytes.
Status finishUkiFiles(const BootPlan& plan, const std::vector<EspFile>& files, std::string_view rootHash,
                      std::optional<std::int64_t> epoch) {
  for (const EspFile& file : files) {
    // The loader and loader.conf carry no kernel command line, so they stay as they were staged.
    if (!file.espPath.starts_with("EFI/Linux/")) continue;
    // The staged image is root's (the sandbox made it): a copy of the build's own takes the hash.
    const std::string made = file.hostPath + ".made";
    std::error_code ec;
    // Renaming needs rights on the directory, not on the file, so it works on root's image; the
    // copy then belongs to the build and can be written.
    std::filesystem::rename(file.hostPath, made, ec);
    if (!ec) std::filesystem::copy_file(made, file.hostPath, ec);
    if (ec) return base::failf("failed to put the root hash on the kernel command line: {}: {}", file.hostPath, ec.message());
    std::filesystem::remove(made, ec);
    // The hash goes in before signing because the signature covers the embedded command line.
    OAK_TRY_WRAP(setRootHash(file.hostPath, rootHash), "failed to put the root hash on the kernel command line");
    OAK_TRY(signIfAsked(plan, file.hostPath, "the unified kernel image " + file.espPath, epoch));
  }
  return {};
}

Status removeBootTools(const stage::TreeWriter& tree) {
  std::vector<std::string> query{"apt-mark", "showauto"};
  for (auto& p : toolPackages()) query.push_back(std::move(p));
  // Given package names, showauto prints just those marked automatic. Tools the recipe installed
  // itself are not listed, and if none is, the function ends without calling autoremove. Only
  // standard output is captured, so a warning is not mistaken for a package name.
  OAK_ASSIGN(auto shown, tree.program(std::move(query), base::Network::NotNeeded, base::Output::CaptureStdout));
  OAK_ASSIGN(const std::string automatic, base::runStep(shown, "failed to list the boot tools"));
  if (base::trimSpace(automatic).empty()) return {};
  // Not purged by name: a package the recipe installed may depend on one of them (its
  // systemd-boot on systemd-boot-efi), and apt's autoremove keeps what is still needed.
  tree.logger().info("Removing the boot tools the build installed");
  // The noninteractive frontend and -y keep apt from waiting for an answer during the build.
  OAK_ASSIGN(auto purge, tree.program({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "autoremove", "--purge", "-y"},
                                      base::Network::NotNeeded, base::Output::CaptureCombined));
  OAK_TRY(base::runStep(purge, "failed to remove the boot tools"));
  return {};
}

}  // namespace oak::boot
