// Empty disk image files: raw (qemu-img or a sparse file), qcow2, vmdk and vdi.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/owners.h"
#include "disk/image.h"
#include "recipe/size.h"

namespace oak::disk {

using base::Status;

namespace {

constexpr std::int64_t kMiB = 1048576;

std::string mebibytes(std::int64_t sizeBytes) { return fmt::format("{}M", sizeBytes / kMiB); }

Status createSparseFile(const std::string& outputFile, std::int64_t sizeBytes) {
  base::Fd file(::open(outputFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return base::failWrap(base::systemError("open", outputFile, errno), "failed to create raw image file");
  // lseek takes no negative offset; sizes below one byte fail there as the kernel would.
  off_t offset = sizeBytes >= 1 ? static_cast<off_t>(sizeBytes - 1) : -1;
  if (::lseek(file.get(), offset, SEEK_SET) < 0) {
    int err = offset < 0 ? EINVAL : errno;
    return base::failWrap(base::systemError("seek", outputFile, err), "failed to seek in raw image");
  }
  const char zero = 0;
  for (;;) {
    ssize_t n = ::write(file.get(), &zero, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return base::failWrap(base::systemError("write", outputFile, n < 0 ? errno : EIO), "failed to write to raw image");
  }
  return {};
}

// The three converted formats differ only in the name given to qemu-img and in
// the success line; a failing qemu-img is an error for them, never a fallback.
Status createWithQemuImg(const base::Logger& logger, const char* format, const char* label,
                         const std::string& outputFile, std::int64_t sizeBytes, base::Output shown) {
  if (!base::findExecutable("qemu-img")) {
    logger.warn("qemu-img not found, falling back to raw image");
    return createRawImage(outputFile, sizeBytes, logger, shown);
  }
  OAK_TRY(base::runStep(base::cmd("qemu-img", {"create", "-f", format, outputFile, mebibytes(sizeBytes)}, shown),
                        "qemu-img failed"));
  logger.info("Created {} image: {} ({} bytes)", label, outputFile, sizeBytes);
  return {};
}

}  // namespace

Status createQemuImage(const std::string& format, const std::string& size, const std::string& filename,
                       const std::string& outputDir, const base::Logger& logger, base::Output shown) {
  logger.info("Creating QEMU image: {} format, {} size, filename: {}", format, size, filename);
  auto sizeBytes = recipe::parseSize(size);
  if (!sizeBytes) return base::failWrap(sizeBytes.error(), "invalid size format");
  // The name comes from the recipe: it must stay one file inside the output folder.
  if (!base::isSafeFileName(filename))
    return base::failf("invalid filename \"{}\": not usable as a file name", filename);
  OAK_TRY_WRAP(base::makeDirs(outputDir, 0755), "failed to create output directory");
  const std::string outputFile = base::joinPath(outputDir, fmt::format("{}.{}", filename, format));
  if (format == "raw") return createRawImage(outputFile, *sizeBytes, logger, shown);
  if (format == "qcow2") return createWithQemuImg(logger, "qcow2", "QCOW2", outputFile, *sizeBytes, shown);
  if (format == "vmdk") return createWithQemuImg(logger, "vmdk", "VMDK", outputFile, *sizeBytes, shown);
  if (format == "vdi") return createWithQemuImg(logger, "vdi", "VDI", outputFile, *sizeBytes, shown);
  return base::failf("unsupported format: {}", format);
}

Status createRawImage(const std::string& outputFile, std::int64_t sizeBytes, const base::Logger& logger,
                      base::Output shown) {
  if (base::findExecutable("qemu-img")) {
    if (base::runStep(base::cmd("qemu-img", {"create", "-f", "raw", outputFile, mebibytes(sizeBytes)}, shown))) {
      logger.info("Created raw image with qemu-img: {} ({} bytes)", outputFile, sizeBytes);
      return {};
    }
    logger.warn("qemu-img failed, falling back to sparse file");
  }
  OAK_TRY(createSparseFile(outputFile, sizeBytes));
  logger.info("Created sparse raw image: {} ({} bytes)", outputFile, sizeBytes);
  return {};
}

}  // namespace oak::disk
