#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "builder/builder.h"
#include "recipe/options.h"

namespace oak::builder {

using base::Status;

namespace {

constexpr const char* kDefaultKernelPackage = "linux-image-amd64";
constexpr const char* kDefaultKernelArgs = "root=/dev/sda1 rw console=ttyS0";

bool isKernelFileName(const std::string& name) {
  return name.rfind("vmlinuz", 0) == 0 || name.rfind("bzImage", 0) == 0 || name.rfind("Image", 0) == 0;
}

// Directory entries sorted by name (byte order), without "." and "..";
// nullopt when the directory cannot be read.
std::optional<std::vector<std::string>> sortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk in lexical order that examines links as links. `real` is the
// host path being read, `shown` the path reported for it; they differ when the
// candidate directory itself was reached through a link inside the tree.
void walkKernelFiles(const std::string& real, const std::string& shown, std::vector<std::string>& found) {
  struct stat st{};
  if (::lstat(real.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (isKernelFileName(base::baseName(shown))) found.push_back(shown);
    return;
  }
  auto names = sortedEntries(real);
  if (!names) return;
  for (const auto& name : *names) walkKernelFiles(real + "/" + name, shown + "/" + name, found);
}

// Root-run cp and tee must only ever write inside the tree: a link in boot
// (or boot itself) pointing at a host directory is resolved with the tree as "/".
base::Result<std::string> inTree(const std::map<std::string, std::string>& artifacts, const std::string& path) {
  auto it = artifacts.find("rootfs");
  if (it == artifacts.end()) return base::fail("rootfs not found in artifacts");
  return base::resolveHostPathInTree(it->second, path);
}

}  // namespace

Status Builder::executeKernel(const recipe::Stage& stage, const std::string& stageDir) {
  logger_.info("Executing kernel installation stage");
  const auto& opts = stage.options;
  const std::string package = recipe::stringOr(opts, "kernel_package", kDefaultKernelPackage);
  const bool initramfs = recipe::boolOr(opts, "initramfs", false);
  const std::string version = recipe::optString(opts, "kernel_version").value_or("");
  const std::string args = recipe::stringOr(opts, "kernel_args", kDefaultKernelArgs);
  logger_.info("Kernel configuration: package={}, initramfs={}, version={}, args={}", package, initramfs, version,
               args);

  auto rootfsIt = artifacts_.find("rootfs");
  if (rootfsIt == artifacts_.end()) return base::fail("rootfs not found in artifacts");
  const std::string rootfs = rootfsIt->second;
  if (!packages_) return base::fail("failed to install kernel package: root file system not set up");

  OAK_TRY_WRAP(packages_->InstallPackages({package}, false, false), "failed to install kernel package");
  logger_.info("Kernel package installed successfully");

  const std::string bootDir = base::joinPath(rootfs, "boot");
  {
    auto resolved = base::resolveHostPathInTree(rootfs, bootDir);
    if (!resolved) return base::failWrap(resolved.error(), "failed to create boot directory");
    // The tree belongs to root: when the tool's own rights do not suffice, ask for privilege.
    if (auto own = base::makeDirs(*resolved, 0755); !own) {
      if (auto priv = packages_->makeDirsWithSudo(bootDir, 0755); !priv)
        return base::failWrap(priv.error(), "failed to create boot directory");
    }
  }

  auto kernelFiles = findKernelFiles(rootfs);
  if (!kernelFiles) return base::failWrap(kernelFiles.error(), "failed to find kernel files");
  for (const auto& file : *kernelFiles) {
    if (auto st = copyKernelFileWithSudo(file, bootDir); !st)
      logger_.warn("Failed to copy kernel file {}: {}", file, st.error().message());
  }

  if (initramfs) {
    if (auto st = generateInitramfs(rootfs, version); !st)
      logger_.warn("Failed to generate initramfs: {}", st.error().message());
    else
      logger_.info("Initramfs generated successfully");
  }

  OAK_TRY_WRAP(writeFileWithSudo(base::joinPath(bootDir, "cmdline.txt"), args),
               "failed to create kernel command line");
  const std::string config = fmt::format(
      "# Kernel configuration for oakrune\nKERNEL_PACKAGE={}\nKERNEL_VERSION={}\nINITRAMFS={}\nKERNEL_ARGS=\"{}\"\n",
      package, version, initramfs, args);
  OAK_TRY_WRAP(writeFileWithSudo(base::joinPath(bootDir, "kernel.conf"), config), "failed to create kernel config");

  OAK_TRY(writeMarker(stageDir, "kernel-completed", "kernel stage completed"));
  logger_.info("Kernel installation stage completed successfully");
  return {};
}

base::Result<std::vector<std::string>> Builder::findKernelFiles(const std::string& rootfs) const {
  std::vector<std::string> found;
  for (const char* candidate : {"boot", "lib/modules", "usr/lib/modules"}) {
    const std::string shown = base::joinPath(rootfs, candidate);
    // Walk where the candidate really is inside the tree (lib may be a link to
    // usr/lib), but report it under the candidate's own path. The candidate
    // itself, like every entry, is examined as a link and not followed.
    auto real = base::resolveInTree(rootfs, candidate, base::FinalLink::Keep);
    if (!real) {
      logger_.warn("Error walking {}: {}", shown, real.error().message());
      continue;
    }
    walkKernelFiles(*real, shown, found);
  }
  if (found.empty()) return base::failf("no kernel files found in {}", rootfs);
  return found;
}

Status Builder::copyKernelFileWithSudo(const std::string& source, const std::string& bootDir) const {
  const std::string dest = base::joinPath(bootDir, base::baseName(source));
  auto fail = [&](const base::Error& cause) {
    return base::failWith(cause, fmt::format("failed to copy kernel file {} to {}: {}", source, dest, cause.message()));
  };
  auto realSource = inTree(artifacts_, source);
  if (!realSource) return fail(realSource.error());
  auto realDest = inTree(artifacts_, dest);
  if (!realDest) return fail(realDest.error());
  auto r = base::run(base::sudo({"cp", *realSource, *realDest}, base::Output::PassThrough));
  if (!r.ok()) return fail(*r.failure);
  logger_.info("Copied kernel file: {} -> {}", source, dest);
  return {};
}

Status Builder::writeFileWithSudo(const std::string& path, std::string_view content) const {
  auto fail = [&](const base::Error& cause) {
    return base::failWith(cause, fmt::format("failed to write file {}: {}", path, cause.message()));
  };
  auto real = inTree(artifacts_, path);
  if (!real) return fail(real.error());
  auto command = base::sudo({"tee", *real}, base::Output::PassThrough);
  command.stdinData = std::string(content);
  auto r = base::run(command);
  if (!r.ok()) return fail(*r.failure);
  logger_.info("Wrote file: {}", path);
  return {};
}

Status Builder::generateInitramfs(const std::string& rootfs, const std::string& kernelVersion) const {
  if (!base::findExecutable("update-initramfs")) {
    logger_.warn("update-initramfs not available, skipping initramfs generation");
    return {};
  }
  auto r = base::run(
      base::sudo({"chroot", rootfs, "update-initramfs", "-u", "-k", kernelVersion}, base::Output::PassThrough));
  if (!r.ok()) return base::failWrap(*r.failure, "failed to generate initramfs");
  logger_.info("Initramfs generated successfully");
  return {};
}

}  // namespace oak::builder
