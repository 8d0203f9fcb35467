// The minimal boot configuration written into the mounted image, and its boot loader.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "boot/loader.h"
#include "system/apt.h"
#include "stage/tree_writer.h"

namespace oak::boot {

using base::Status;

namespace {

// grub-install and extlinux run on the host and follow links: /boot, /boot/grub or
// /boot/extlinux linked elsewhere would have them write outside the image. A Debian
// image never ships these as links, so a link is replaced by an empty directory.
Status replaceBootLinks(const stage::TreeWriter& image) {
  for (const char* dir : {"boot", "boot/grub", "boot/extlinux"}) {
    struct stat st{};
    // Lexically below the mount point: "boot" is made real first, so nothing here follows a link.
    if (::lstat(image.hostPath(dir).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    image.logger().warn("/{} in the image is a symbolic link: replacing it with a directory", dir);
    OAK_TRY_WRAP(image.remove(dir), fmt::format("failed to remove link /{}", dir));
    OAK_TRY_WRAP(image.makeDirs(dir), fmt::format("failed to create directory /{}", dir));
  }
  return {};
}

}  // namespace

std::string fstabText(const BootTarget& target) {
  std::string text = "# /etc/fstab for oakrune\n";
  // x-systemd.growfs: systemd grows the ext4 online to its partition on every boot.
  // A verified root is the initrd's mapper device (its data partition carries the same
  // UUID) and is never checked: nothing may write to it.
  if (target.plan.verity)
    text += "/dev/mapper/root\t/\text4\tro\t0\t0\n";
  else
    text += fmt::format("UUID={}\t/\text4\t{}{}\t0\t1\n", target.rootUuid,
                        target.rootOptions.empty() ? "rw,errors=remount-ro" : target.rootOptions,
                        target.plan.growRoot ? ",x-systemd.growfs" : "");
  // A missing or broken ESP must not keep the system from coming up.
  if (!target.espUuid.empty())
    text += fmt::format("UUID={}\t/boot/efi\tvfat\t{}\t0\t2\n", target.espUuid,
                        target.espOptions.empty() ? "umask=0077,nofail" : target.espOptions);
  for (const MountEntry& m : target.mounts)
    text += fmt::format("UUID={}\t{}\t{}\t{}\t0\t{}\n", m.uuid, m.where, m.fs, m.options, m.pass);
  // systemd remounts these with the options written here: each keeps the flags the
  // kernel (or systemd) mounted it with, or /run and the rest would allow devices and setuid.
  text +=
      "proc\t/proc\tproc\tnosuid,nodev,noexec\t0\t0\n"
      "sysfs\t/sys\tsysfs\tnosuid,nodev,noexec\t0\t0\n"
      "devpts\t/dev/pts\tdevpts\tgid=5,mode=620,nosuid,noexec\t0\t0\n"
      "tmpfs\t/run\ttmpfs\tnosuid,nodev,mode=755\t0\t0\n";
  return text;
}

namespace {

// systemd-repart grows the existing partition of this type (the root, partition 1
// and physically last; the BIOS boot and EFI system partitions have their own types)
// into the free space after it, before the root file system is grown.
constexpr std::string_view kRepartFile = "etc/repart.d/50-oakrune-root.conf";
constexpr std::string_view kRepartRoot =
    "# Written by oakrune: the root partition grows to fill its disk on boot.\n"
    "[Partition]\n"
    "Type=linux-generic";

Status writeGrowRoot(const stage::TreeWriter& image, const std::optional<GrowPartition>& grow = std::nullopt) {
  auto repart = image.resolve("usr/bin/systemd-repart");
  if (!repart || !base::exists(*repart))
    return base::fail(grow ? "grow needs systemd-repart in the image: install the systemd-repart package"
                           : "output.grow_root needs systemd-repart in the image: install the systemd-repart package");
  OAK_TRY_WRAP(image.makeDirs("etc/repart.d"), "failed to create /etc/repart.d");
  if (!grow) {
    OAK_TRY_WRAP(image.writeFile(kRepartFile, std::string(kRepartRoot) + "\n", {.mode = 0644}),
                 "failed to write the root partition's repart definition");
    return {};
  }
  // The layout's last partition, of a type no other partition has, grows the same way.
  const std::string text = fmt::format(
      "# Written by oakrune: the {} partition grows to fill its disk on boot.\n[Partition]\nType={}\n", grow->name,
      grow->repartType);
  OAK_TRY_WRAP(image.writeFile(fmt::format("etc/repart.d/50-oakrune-{}.conf", grow->name), text, {.mode = 0644}),
               "failed to write the growing partition's repart definition");
  return {};
}

constexpr std::string_view kInittab =
    "# /etc/inittab for oakrune\n"
    "id:2:initdefault:\n"
    "si::sysinit:/etc/init.d/rcS\n"
    "1:2345:respawn:/sbin/getty 38400 tty1\n"
    "2:23:respawn:/sbin/getty 38400 tty2\n"
    "3:23:respawn:/sbin/getty 38400 tty3\n"
    "4:23:respawn:/sbin/getty 38400 tty4\n"
    "5:23:respawn:/sbin/getty 38400 tty5\n"
    "6:23:respawn:/sbin/getty 38400 tty6\n";

constexpr std::string_view kRcS =
    "#!/bin/sh\n"
    "# /etc/init.d/rcS for oakrune\n"
    "echo \"Starting oakrune...\"\n"
    "mount -t proc proc /proc\n"
    "mount -t sysfs sysfs /sys\n"
    "mount -t devpts devpts /dev/pts\n"
    "echo \"oakrune started successfully\"\n";


constexpr std::string_view kFallbackKernelVersion = "6.12.41+deb13-amd64";

// The serial console's device unit waits for udev's coldplug, which under emulation
// can take minutes; systemd's default 90 s would give up on the login prompt. A
// machine with the port has the device at once, one without it only waits longer
// before its serial getty is given up.
constexpr std::string_view kConsoleTimeout =
    "# Written by oakrune: the serial console may appear late (slow firmware or emulation).\n"
    "[Unit]\n"
    "JobRunningTimeoutSec=10min\n";

std::string grubConfig(std::string_view version, std::string_view rootUuid, std::string_view cmdline) {
  return fmt::format(
      "# GRUB configuration for oakrune\n"
      "set timeout=5\n"
      "set default=0\n"
      // OVMF already mirrors its console to the serial port; on PC BIOS GRUB must do it.
      "if [ \"$grub_platform\" = \"pc\" ]; then\n"
      "\tserial --unit=0 --speed=115200\n"
      "\tterminal_input serial console\n"
      "\tterminal_output serial console\n"
      "fi\n"
      "\n"
      "menuentry \"Oakrune\" {{\n"
      "\tsearch --no-floppy --fs-uuid --set=root {1}\n"
      "\tlinux /boot/vmlinuz-{0} {2}\n"
      "\tinitrd /boot/initrd.img-{0}\n"
      "}}\n",
      version, rootUuid, cmdline);
}

std::string efiGrubConfig(std::string_view rootUuid) {
  return fmt::format(
      "search --no-floppy --fs-uuid --set=root {}\n"
      "set prefix=($root)/boot/grub\n"
      "configfile ($root)/boot/grub/grub.cfg\n",
      rootUuid);
}

bool hasRootArgument(std::string_view args) {
  size_t pos = 0;
  while (pos < args.size()) {
    size_t end = args.find(' ', pos);
    if (end == std::string_view::npos) end = args.size();
    if (args.substr(pos, end - pos).starts_with("root=")) return true;
    pos = end + 1;
  }
  return false;
}

bool wantsBios(recipe::BootMode mode) { return mode != recipe::BootMode::Uefi; }

Status installBiosLoader(const stage::TreeWriter& image, const BootTarget& target, const std::string& bootDir,
                        const base::Logger& logger) {
  // Without a device, the boot sector and core image go straight into the file's
  // MBR and BIOS boot partition (34s-2047s), and /boot/grub gets what grub-install
  // would have left there: the image is the loop path's.
  if (target.loopDevice.empty()) {
    if (target.imageFile.empty()) return base::fail("no BIOS boot loader without a loop device or image file");
    return writeBiosLoader(target.imageFile, 34, 2014, target.rootUuid, target.work, logger, target.shown,
                           [&](const std::string& core) { return installGrubFiles(image, core, target.work); });
  }
  // grub-install finds the device of the boot directory in its own namespace's mounts.
  const base::MountNamespace* ns = target.mountNamespace;
  const std::string dir = ns ? ns->local(bootDir) : bootDir;
  auto inside = [ns](std::vector<std::string> argv) { return ns ? ns->inside(std::move(argv)) : argv; };
  if (target.seam.lookup().find("grub-install")) {
    logger.info("Installing GRUB bootloader");
    OAK_TRY(base::runPrivileged(target.seam, inside({"grub-install", "--target=i386-pc", "--boot-directory=" + dir,
                                        "--modules=part_gpt ext2", target.loopDevice}),
                                {.output = target.shown, .context = "GRUB installation failed"}));
    logger.info("GRUB installed successfully");
    return {};
  }
  // Looked up on PATH and in the system directories: only a host that really has no
  // GRUB gets extlinux, and what it says then names what is missing.
  const std::string noGrub = base::programNotFound("grub-install").message();
  logger.info("grub-install not available, trying extlinux");
  if (target.seam.lookup().find("extlinux")) {
    logger.info("Installing extlinux bootloader");
    if (auto st = base::runPrivileged(target.seam, inside({"extlinux", "--install", dir}), {.output = target.shown});
        !st)
      return base::failf("extlinux installation failed: {} (extlinux was tried because {})", st.error().message(),
                         noGrub);
    logger.info("extlinux installed successfully");
    return {};
  }
  return base::failf("no boot loader available (grub-install, extlinux), image will not be bootable: {}", noGrub);
}

}  // namespace

std::string defaultKernelArgs(recipe::Architecture arch) {
  return fmt::format("rw console={}", recipe::factsOf(arch).serialConsole);
}

std::string kernelCommandLine(std::string_view kernelArgs, std::string_view rootUuid, recipe::Architecture arch) {
  const std::string args = kernelArgs.empty() ? defaultKernelArgs(arch) : std::string(kernelArgs);
  if (hasRootArgument(args)) return args;
  return fmt::format("root=UUID={} {}", rootUuid, args);
}

namespace {

// grub-mkimage of the tree, in the sandbox: it writes a file of its own below the
// tree's /tmp, which is copied out to `output` and removed again.
Status treeGrubImage(const base::PrivilegedSeam& seam, const std::string& treeRoot, const std::string& workDir, const std::string& output,
                     const recipe::ArchitectureFacts& arch, const base::Logger& logger,
                     const base::SandboxEnvironment& sandbox) {
  const stage::TreeWriter tree(seam, treeRoot, workDir, logger, sandbox);
  const std::string staged = fmt::format("tmp/oakrune-{}-{}", ::getpid(), arch.efiLoader);
  const std::string inTree = "/" + staged;
  struct Removal {
    const stage::TreeWriter& tree;
    const std::string& file;
    ~Removal() {
      if (auto st = tree.remove(file); !st) tree.logger().warn("Could not remove /{}: {}", file, st.error().message());
    }
  } removal{tree, staged};
  std::vector<std::string> argv{"grub-mkimage", "-O", std::string(arch.grubEfiTarget), "-d",
                                "/usr/lib/grub/" + std::string(arch.grubEfiTarget), "-o", inTree, "-p", "/EFI/BOOT"};
  argv.insert(argv.end(), arch.efiModules.begin(), arch.efiModules.end());
  OAK_ASSIGN(base::Command command, tree.program(std::move(argv), base::Network::NotNeeded,
                                                 base::Output::CaptureCombined));
  OAK_TRY(base::runStep(command, "failed to build the UEFI boot loader", base::ShowOutput::WhenSaid));
  OAK_ASSIGN(auto made, tree.read(inTree));
  if (!made || made->empty())
    return base::fail("failed to build the UEFI boot loader: grub-mkimage wrote nothing");
  OAK_TRY_WRAP(base::writeFile(output, *made, 0644), "failed to build the UEFI boot loader");
  return {};
}

}  // namespace

Status ensureTreeGrub(const stage::TreeWriter& tree, recipe::Architecture arch) {
  const auto& facts = recipe::factsOf(arch);
  const std::string modules = fmt::format("usr/lib/grub/{}/linux.mod", facts.grubEfiTarget);
  if (auto found = tree.resolve(modules); found && base::exists(*found)) return {};
  tree.logger().info("Installing {} into the tree: the {} boot loader is built from it", facts.grubEfiPackage, facts.name);
  const auto clean = system::hasDownloadedPackages(tree) ? system::Clean::No : system::Clean::Yes;
  OAK_TRY_WRAP(system::installPackages(tree, {std::string(facts.grubEfiPackage)}, system::Update::No, clean),
               fmt::format("failed to install {}", facts.grubEfiPackage));
  return {};
}

Status makeEfiLoader(const base::PrivilegedSeam& seam, const std::string& dir, const std::string& rootUuid, const base::Logger& logger,
                     recipe::Architecture arch, const std::string& tree, const base::SandboxEnvironment& sandbox) {
  logger.info("Building GRUB for UEFI");
  const auto& facts = recipe::factsOf(arch);
  const std::string loader = base::joinPath(dir, std::string(facts.efiLoader));
  if (facts.efiLoaderFromTree) {
    if (tree.empty()) return base::fail("failed to build the UEFI boot loader: no tree to take GRUB from");
    // The staged files sit in the work directory, which is the caller's own.
    OAK_TRY(treeGrubImage(seam, tree, base::dirName(dir), loader, facts, logger, sandbox));
  } else {
    std::vector<std::string> argv{"-O", std::string(facts.grubEfiTarget), "-o", loader, "-p", "/EFI/BOOT"};
    argv.insert(argv.end(), facts.efiModules.begin(), facts.efiModules.end());
    OAK_TRY(base::runStep(base::cmd("grub-mkimage", argv, sandbox.shown), "failed to build the UEFI boot loader"));
  }
  OAK_TRY_WRAP(base::writeFile(base::joinPath(dir, "grub.cfg"), efiGrubConfig(rootUuid), 0644),
               "failed to write the UEFI grub.cfg");
  return {};
}

namespace {

// Version order where digit runs compare as numbers: 6.12.117 is newer than 6.12.41.
bool versionLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

std::optional<std::string> newestKernelVersion(const std::string& bootDir) {
  namespace fs = std::filesystem;
  std::optional<std::string> best;
  std::error_code ec;
  for (fs::directory_iterator it(bootDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("vmlinuz-", 0) != 0 || name.size() == 8) continue;
    std::string version = name.substr(8);
    std::error_code statEc;
    if (!fs::exists(fs::symlink_status(bootDir + "/initrd.img-" + version, statEc))) continue;
    if (!best || versionLess(*best, version)) best = std::move(version);
  }
  return best;
}


Status installBootFiles(const BootTarget& target, const base::Logger& logger) {
  logger.info("Setting up minimal bootable system");
  // Every path is resolved with the image as "/": a link in the copied tree
  // (etc/fstab -> a host file) must not steer a root-run write out of the image.
  // Runs none of the image's programs: the plain environment serves.
  const base::SandboxEnvironment plain;
  const stage::TreeWriter image(target.seam, target.root, target.work.root(), logger, plain);
  auto writeStep = [&](std::string_view inImage, std::string_view content) {
    return image.writeFile(inImage, std::string(content) + "\n", {});
  };
  const std::string cmdline = kernelCommandLine(target.plan.kernelArgs, target.rootUuid, target.plan.arch);

  OAK_TRY(replaceBootLinks(image));
  OAK_ASSIGN(const std::string bootDir, image.resolve("boot"));
  OAK_TRY_WRAP(image.makeDirs("boot"), "failed to create boot directory");
  if (target.grow) OAK_TRY(writeGrowRoot(image, target.grow));
  else if (target.plan.growRoot) OAK_TRY(writeGrowRoot(image));
  OAK_TRY_WRAP(writeStep("etc/fstab", fstabText(target)), "failed to create fstab");
  // Each partition's mount point stays as an empty directory in the root.
  for (const MountEntry& m : target.mounts)
    if (m.where.starts_with("/")) OAK_TRY_WRAP(image.makeDirs(m.where.substr(1)), fmt::format("failed to create {}", m.where));
  OAK_TRY_WRAP(writeStep("etc/inittab", kInittab), "failed to create inittab");
  OAK_TRY_WRAP(image.makeDirs("etc/init.d"), "failed to create init.d directory");
  OAK_TRY_WRAP(writeStep("etc/init.d/rcS", kRcS), "failed to create rcS");
  OAK_TRY_WRAP(image.chmod("etc/init.d/rcS", 0755), "failed to set rcS permissions");
  OAK_TRY_WRAP(writeStep("boot/cmdline.txt", cmdline + " init=/bin/sh"), "failed to create cmdline.txt");
  if (!target.espUuid.empty()) OAK_TRY_WRAP(image.makeDirs("boot/efi"), "failed to create ESP mount point");
  if (recipe::factsOf(target.plan.arch).slowConsole) {
    const std::string dropIn =
        fmt::format("etc/systemd/system/dev-{}.device.d", recipe::factsOf(target.plan.arch).serialConsole);
    OAK_TRY_WRAP(image.makeDirs(dropIn), "failed to create the console device's drop-in directory");
    OAK_TRY_WRAP(image.writeFile(dropIn + "/50-oakrune-console.conf", kConsoleTimeout, {.mode = 0644}),
                 "failed to write the console device's timeout");
  }

  if (wantsBios(target.plan.mode)) OAK_TRY(installBiosLoader(image, target, bootDir, logger));
  // systemd-boot finds the kernel images on the ESP: no GRUB configuration to write.
  if (target.plan.loader == Loader::Uki) return {};
  // GRUB must load what the image really holds, not a kernel that is not there.
  const std::string version = newestKernelVersion(bootDir).value_or(
      target.plan.kernelVersion.value_or(std::string(kFallbackKernelVersion)));
  OAK_TRY_WRAP(image.makeDirs("boot/grub"), "failed to create grub directory");
  OAK_TRY_WRAP(writeStep("boot/grub/grub.cfg", grubConfig(version, target.rootUuid, cmdline)),
               "failed to create grub.cfg");
  return {};
}

}  // namespace oak::boot
