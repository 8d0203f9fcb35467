#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/owners.h"
#include "boot/loader.h"
#include "boot/stages.h"
#include "system/apt.h"
#include "recipe/options.h"

namespace oak::boot {

using base::Status;

namespace {

// The stage's cmdline.txt names the first disk's partition; the image's boot loader
// names its root by UUID instead, before the same default arguments.
std::string stageKernelArgs(recipe::Architecture arch) {
  return fmt::format("root=/dev/sda1 {}", defaultKernelArgs(arch));
}

bool isKernelFileName(const std::string& name) {
  return name.rfind("vmlinuz", 0) == 0 || name.rfind("bzImage", 0) == 0 || name.rfind("Image", 0) == 0;
}

// Directory entries sorted by name (byte order), without "." and "..";
// nullopt when the directory cannot be read.
std::optional<std::vector<std::string>> sortedEntries(const std::string& dir) {
  base::Dir d(dir);
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = d.next()) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk in lexical order that examines links as links. `real` is the
// host path being read, `shown` the path reported for it; they differ when the
// candidate directory itself was reached through a link inside the tree.
// `dirLevels` directories deep are read (negative: all).
void walkKernelFiles(const std::string& real, const std::string& shown, std::vector<std::string>& found,
                     int dirLevels) {
  struct stat st{};
  if (::lstat(real.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (isKernelFileName(base::baseName(shown))) found.push_back(shown);
    return;
  }
  if (dirLevels == 0) return;
  auto names = sortedEntries(real);
  if (!names) return;
  for (const auto& name : *names)
    walkKernelFiles(real + "/" + name, shown + "/" + name, found, dirLevels < 0 ? dirLevels : dirLevels - 1);
}


std::vector<std::string> findKernelFiles(const base::PrivilegedSeam& seam, const std::string& rootfs,
                                         const base::Logger& logger) {
  std::vector<std::string> found;
  for (const char* candidate : {"boot", "lib/modules", "usr/lib/modules"}) {
    const std::string shown = base::joinPath(rootfs, candidate);
    // Walk where the candidate really is inside the tree (lib may be a link to
    // usr/lib), but report it under the candidate's own path. The candidate
    // itself, like every entry, is examined as a link and not followed.
    auto real = base::resolveInTree(seam, rootfs, candidate, base::FinalLink::Keep);
    if (!real) {
      logger.warn("Error walking {}: {}", shown, real.error().message());
      continue;
    }
    // Kernels sit in modules/VERSION or one directory below it; the thousands of
    // module files deeper down are never read (boot/ is small and read whole).
    walkKernelFiles(*real, shown, found, std::string_view(candidate) == "boot" ? -1 : 3);
  }
  return found;
}

// Root-run cp and tee only ever write inside the tree: a link in boot (or boot
// itself) pointing at a host directory is resolved with the tree as "/".
Status copyKernelFile(const stage::TreeWriter& tree, const std::string& source) {
  const std::string sourceInTree = source.substr(tree.root().size());
  const std::string destInTree = base::joinPath("boot", base::baseName(source));
  const std::string dest = tree.hostPath(destInTree);
  // A kernel already in boot is its own destination: nothing to copy.
  if (base::cleanPath(sourceInTree) == base::cleanPath("/" + destInTree)) return {};
  if (auto st = tree.copy(sourceInTree, destInTree); !st)
    return base::failWrap(st.error(), fmt::format("failed to copy kernel file {} to {}", source, dest));
  tree.logger().info("Copied kernel file: {} -> {}", source, dest);
  return {};
}

Status writeBootFile(const stage::TreeWriter& tree, const std::string& inTree, std::string_view content) {
  if (auto st = tree.writeFile(inTree, content, {}); !st)
    return base::failWrap(st.error(), fmt::format("failed to write file {}", tree.hostPath(inTree)));
  tree.logger().info("Wrote file: {}", tree.hostPath(inTree));
  return {};
}

// The program runs inside the tree, so that is where it must be; a link in the
// tree is followed with the tree as "/".
bool treeHasProgram(const stage::TreeWriter& tree, std::string_view name) {
  for (const char* dir : {"usr/sbin", "sbin", "usr/bin", "bin"}) {
    auto path = base::resolveInTree(tree.seam(), tree.root(), base::joinPath(dir, name));
    if (path && base::exists(*path)) return true;
  }
  return false;
}

bool treeHasGrubModules(const stage::TreeWriter& tree, std::string_view grubTarget) {
  auto path = tree.resolve(fmt::format("usr/lib/grub/{}/linux.mod", grubTarget));
  return path && base::exists(*path);
}

// When each installed kernel was last (re)installed, by kernel version: depmod
// writes modules.dep in the kernel package's configuration, so its time is the
// install's; a kernel without one counts by its image in boot.
using KernelStamps = std::map<std::string, timespec>;

bool isBackupName(std::string_view name) {
  return name.find(".dpkg-") != std::string_view::npos || name.ends_with(".bak") || name.ends_with(".old");
}

std::optional<timespec> regularFileTime(const stage::TreeWriter& tree, const std::string& inTree,
                                        base::FinalLink final = base::FinalLink::Keep) {
  auto path = tree.resolve(inTree, final);
  struct stat st{};
  if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size == 0) return std::nullopt;
  return st.st_mtim;
}

bool notBefore(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

KernelStamps kernelStamps(const stage::TreeWriter& tree) {
  KernelStamps stamps;
  std::vector<std::string> versions;
  if (auto modules = tree.resolve("lib/modules"))
    if (auto names = sortedEntries(*modules)) versions = *names;
  if (auto boot = tree.resolve("boot"))
    if (auto names = sortedEntries(*boot))
      for (const auto& name : *names)
        if (name.starts_with("vmlinuz-") && name.size() > 8 && !isBackupName(name)) versions.push_back(name.substr(8));
  for (const auto& version : versions) {
    // Modules left behind by a removed kernel are no kernel.
    auto image = regularFileTime(tree, "boot/vmlinuz-" + version, base::FinalLink::Follow);
    if (!image) image = regularFileTime(tree, "lib/modules/" + version + "/vmlinuz", base::FinalLink::Follow);
    if (!image) continue;
    stamps[version] = regularFileTime(tree, "lib/modules/" + version + "/modules.dep").value_or(*image);
  }
  return stamps;
}

// The tree's initramfs for `version` is current when it is not older than that
// kernel's last install.
bool initramfsCurrent(const stage::TreeWriter& tree, const std::string& version, const timespec& installed) {
  auto made = regularFileTime(tree, "boot/initrd.img-" + version, base::FinalLink::Follow);
  return made && notBefore(*made, installed);
}

Status generateInitramfs(const stage::TreeWriter& tree, const std::string& kernelVersion) {
  auto command = tree.program({"update-initramfs", "-u", "-k", kernelVersion}, base::Network::NotNeeded);
  if (!command) return base::failWrap(command.error(), "failed to generate initramfs");
  auto r = base::run(*command);
  if (!r.ok()) return base::failWrap(*r.failure, "failed to generate initramfs");
  tree.logger().info("Initramfs generated successfully");
  return {};
}

// One initramfs per kernel and build. The package's own hook was held back during
// the install (INITRD=No), so every kernel the install (re)configured is made here;
// with `initramfs` set, so is every other kernel asked for (`version`, or all for
// "" and "all") whose initramfs is missing or older than the kernel. A kernel whose
// initramfs is current is left alone. Returns how many were made.
int makeInitramfs(const stage::TreeWriter& tree, const KernelStamps& before, const KernelStamps& after,
                  bool requested, const std::string& version) {
  const auto& logger = tree.logger();
  const bool tool = treeHasProgram(tree, "update-initramfs");
  if (requested && !tool) {
    logger.warn("update-initramfs not available, skipping initramfs generation");
    return 0;
  }
  if (!tool) return 0;
  std::vector<std::string> targets;
  auto add = [&](const std::string& v) {
    if (std::find(targets.begin(), targets.end(), v) == targets.end()) targets.push_back(v);
  };
  for (const auto& [v, when] : after) {
    auto old = before.find(v);
    const bool touched =
        old == before.end() || old->second.tv_sec != when.tv_sec || old->second.tv_nsec != when.tv_nsec;
    if (touched && !initramfsCurrent(tree, v, when)) add(v);
  }
  if (requested) {
    const bool all = version.empty() || version == "all";
    if (!all && !after.contains(version)) {
      add(version);  // not a kernel found in the tree: the tool itself says what is wrong
    } else if (all && after.empty()) {
      add(version);  // no kernel named by version here: the tool chooses
    } else {
      for (const auto& [v, when] : after) {
        if (!all && v != version) continue;
        if (initramfsCurrent(tree, v, when))
          logger.info("Initramfs for kernel {} is up to date", v);
        else
          add(v);
      }
    }
  }
  int made = 0;
  for (const auto& v : targets) {
    if (auto st = generateInitramfs(tree, v); !st)
      logger.warn("Failed to generate initramfs: {}", st.error().message());
    else
      ++made;
  }
  return made;
}

}  // namespace

Status runKernel(stage::StageContext& ctx, const recipe::Options& opts) {
  const auto& logger = ctx.logger;
  const auto& tree = ctx.tree;
  logger.info("Executing kernel installation stage");
  const std::string package =
      recipe::stringOr(opts, "kernel_package", std::string(recipe::factsOf(ctx.arch).kernelPackage));
  const bool initramfs = recipe::boolOr(opts, "initramfs", false);
  const std::string version = recipe::optString(opts, "kernel_version").value_or("");
  const std::string args = recipe::stringOr(opts, "kernel_args", stageKernelArgs(ctx.arch));
  logger.info("Kernel configuration: package={}, initramfs={}, version={}, args={}", package, initramfs, version,
              args);

  // A recipe that emptied apt's archive wants no downloaded packages in the image:
  // the kernel's are removed too.
  const auto clean = system::hasDownloadedPackages(tree) ? system::Clean::No : system::Clean::Yes;
  const KernelStamps before = kernelStamps(tree);
  // Held back here and made once below, instead of by the hook and again by the
  // initramfs-tools trigger of the same install. A tree with another generator
  // keeps its own hooks.
  std::vector<std::string> environment;
  if (!treeHasProgram(tree, "dracut")) environment.push_back("INITRD=No");
  std::vector<std::string> packages{package};
  // The arm64 boot loader is built from the tree's own GRUB modules. Installed with
  // the kernel, what they bring (device-mapper's udev rules) reaches the one
  // initramfs made below instead of triggering a second one later.
  if (const auto& facts = recipe::factsOf(ctx.arch);
      facts.efiLoaderFromTree && !treeHasGrubModules(tree, facts.grubEfiTarget))
    packages.emplace_back(facts.grubEfiPackage);
  OAK_TRY_WRAP(system::installPackages(tree, packages, system::Update::No, clean, environment),
               "failed to install kernel package");
  const KernelStamps after = kernelStamps(tree);
  logger.info("Kernel package installed successfully");

  {
    auto resolved = tree.resolve("boot");
    if (!resolved) return base::failWrap(resolved.error(), "failed to create boot directory");
    // The tree belongs to root: when the tool's own rights do not suffice, ask for privilege.
    if (auto own = base::makeDirs(*resolved, 0755); !own) {
      if (auto priv = tree.makeDirs("boot", 0755); !priv)
        return base::failWrap(priv.error(), "failed to create boot directory");
    }
  }

  const auto kernelFiles = findKernelFiles(tree.seam(), tree.root(), logger);
  if (kernelFiles.empty())
    return base::failWrap(base::Error(fmt::format("no kernel files found in {}", tree.root())),
                          "failed to find kernel files");
  for (const auto& file : kernelFiles) {
    if (auto st = copyKernelFile(tree, file); !st)
      logger.warn("Failed to copy kernel file {}: {}", file, st.error().message());
  }

  if (!environment.empty() || initramfs) {
    // The generation logs its success, and the stage once more for the whole.
    if (makeInitramfs(tree, before, after, initramfs, version) > 0 && initramfs)
      logger.info("Initramfs generated successfully");
  }

  OAK_TRY_WRAP(writeBootFile(tree, "boot/cmdline.txt", args), "failed to create kernel command line");
  const std::string config = fmt::format(
      "# Kernel configuration for oakrune\nKERNEL_PACKAGE={}\nKERNEL_VERSION={}\nINITRAMFS={}\nKERNEL_ARGS=\"{}\"\n",
      package, version, initramfs, args);
  OAK_TRY_WRAP(writeBootFile(tree, "boot/kernel.conf", config), "failed to create kernel config");
  logger.info("Kernel installation stage completed successfully");
  return {};
}

namespace {
constexpr recipe::OptionRule kKernelOptions[] = {
    {"kernel_package", recipe::OptionKind::Text},
    {"initramfs", recipe::OptionKind::Boolean},
    {"kernel_version", recipe::OptionKind::Text},
    {"kernel_args", recipe::OptionKind::Text},
};

// The last kernel stage that names kernel_args sets them (an empty text: the default).
void recordKernel(const stage::TreeWriter& tree, const recipe::Options& opts, stage::BuildFacts& record) {
  if (auto args = recipe::optString(opts, "kernel_args")) record.kernelArgs = *args;
  if (auto boot = tree.resolve("boot"))
    if (auto version = newestKernelVersion(*boot)) record.kernelVersion = std::move(version);
}
}  // namespace

const stage::StageRow kKernelRow{"org.millrace.debian.kernel", &runKernel, "kernel-completed",
                                  "kernel stage completed", {kKernelOptions}, stage::CacheRule::KeptInPrefix,
                                  &recordKernel};

}  // namespace oak::boot
