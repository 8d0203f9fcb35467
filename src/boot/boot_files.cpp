// The minimal boot configuration written into the mounted image, and its boot loader.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "base/paths.h"
#include "base/runner.h"
#include "boot/loader.h"
#include "target/tree_writer.h"

namespace oak::boot {

using base::Status;

namespace {

// grub-install and extlinux run on the host and follow links: /boot, /boot/grub or
// /boot/extlinux linked elsewhere would have them write outside the image. A Debian
// image never ships these as links, so a link is replaced by an empty directory.
Status replaceBootLinks(const target::TreeWriter& image) {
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

constexpr std::string_view kFstab =
    "# /etc/fstab for oakrune\n"
    "/dev/sda1\t/\text4\trw,errors=remount-ro\t0\t1\n"
    "proc\t/proc\tproc\tdefaults\t0\t0\n"
    "sysfs\t/sys\tsysfs\tdefaults\t0\t0\n"
    "devpts\t/dev/pts\tdevpts\tgid=5,mode=620\t0\t0\n"
    "tmpfs\t/run\ttmpfs\tdefaults\t0\t0\n";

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

constexpr std::string_view kCmdline = "root=/dev/sda1 rw console=ttyS0 init=/bin/sh";

constexpr std::string_view kFallbackKernelVersion = "6.12.41+deb13-amd64";

std::string grubConfig(std::string_view version) {
  return fmt::format(
      "# GRUB configuration for oakrune\n"
      "set timeout=5\n"
      "set default=0\n"
      "\n"
      "menuentry \"Oakrune\" {{\n"
      "\tset root=(hd0,1)\n"
      "\tlinux /boot/vmlinuz-{0} root=/dev/sda1 rw console=ttyS0\n"
      "\tinitrd /boot/initrd.img-{0}\n"
      "}}\n",
      version);
}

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


base::Result<BootLoader> installBootFiles(const std::string& mountPoint, const std::string& loopDevice, const base::Logger& logger) {
  logger.info("Setting up minimal bootable system");
  // Every path is resolved with the image as "/": a link in the copied tree
  // (etc/fstab -> a host file) must not steer a root-run write out of the image.
  const target::TreeWriter image(mountPoint, base::dirName(mountPoint), logger);
  auto writeStep = [&](std::string_view inImage, std::string_view content) {
    return image.writeFile(inImage, std::string(content) + "\n", {});
  };

  OAK_TRY(replaceBootLinks(image));
  OAK_ASSIGN(const std::string bootDir, image.resolve("boot"));
  OAK_TRY_WRAP(image.makeDirs("boot"), "failed to create boot directory");
  OAK_TRY_WRAP(writeStep("etc/fstab", kFstab), "failed to create fstab");
  OAK_TRY_WRAP(writeStep("etc/inittab", kInittab), "failed to create inittab");
  OAK_TRY_WRAP(image.makeDirs("etc/init.d"), "failed to create init.d directory");
  OAK_TRY_WRAP(writeStep("etc/init.d/rcS", kRcS), "failed to create rcS");
  OAK_TRY_WRAP(image.chmod("etc/init.d/rcS", 0755), "failed to set rcS permissions");
  OAK_TRY_WRAP(writeStep("boot/cmdline.txt", kCmdline), "failed to create cmdline.txt");

  if (base::findExecutable("grub-install")) {
    logger.info("Installing GRUB bootloader");
    auto r = base::runPrivileged(
        {"grub-install", "--target=i386-pc", "--boot-directory=" + bootDir, "--modules=part_gpt ext2", loopDevice},
        {.output = base::Output::PassThrough});
    if (!r) {
      logger.warn("GRUB installation failed: {}", r.error().message());
      return BootLoader::None;
    }
    logger.info("GRUB installed successfully");
    // GRUB must load what the image really holds, not a kernel that is not there.
    const std::string version = newestKernelVersion(bootDir).value_or(std::string(kFallbackKernelVersion));
    // GRUB without its configuration stops at its prompt: no boot loader to speak of.
    OAK_TRY_WRAP(writeStep("boot/grub/grub.cfg", grubConfig(version)), "failed to create grub.cfg");
    return BootLoader::Grub;
  }
  logger.info("grub-install not available, trying extlinux");
  if (base::findExecutable("extlinux")) {
    logger.info("Installing extlinux bootloader");
    auto r = base::runPrivileged({"extlinux", "--install", bootDir}, {.output = base::Output::PassThrough});
    if (!r) {
      logger.warn("extlinux installation failed: {}", r.error().message());
      return BootLoader::None;
    }
    logger.info("extlinux installed successfully");
    return BootLoader::Extlinux;
  }
  logger.info("No bootloader available, image will not be bootable");
  return BootLoader::None;
}

}  // namespace oak::boot
