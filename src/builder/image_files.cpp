// Empty disk image files: raw (qemu-img or a sparse file), qcow2, vmdk and vdi.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "builder/builder.h"

namespace oak::builder {

using base::Status;

namespace {

constexpr std::int64_t kMiB = 1048576;

// One size unit in its two spellings; both stand for the same binary multiplier, so "4K" and "4KB"
// are each 4096 bytes.
struct Unit {
  std::string_view shortSuffix;
  std::string_view longSuffix;
  std::int64_t multiplier;
};

// Matching is case-sensitive: "10g" finds no unit here, keeps its letter and is then refused by
// parseInt64. No text can end in the suffixes of two entries, so their order does not affect the
// result.
constexpr Unit kUnits[] = {
    {"K", "KB", 1024},
    {"M", "MB", 1048576},
    {"G", "GB", 1073741824},
    {"T", "TB", 1099511627776},
};

// The length test must come first: with a suffix longer than the text, the unsigned subtraction
// would wrap and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void trimSuffix(std::string& text, std::string_view suffix) {
  if (endsWith(text, suffix)) text.resize(text.size() - suffix.size());
}

// A signed decimal integer: one optional sign, then digits only.
bool parseInt64(const std::string& text, std::int64_t& value) {
  size_t first = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Refuses an empty text and a lone sign; past this point text[0] exists, which the code below
  // relies on.
  if (first == text.size()) return false;
  for (size_t i = first; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // from_chars knows the minus sign but not the plus sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, value);
  // The characters were checked above, so what is left to catch is a number outside the 64-bit
  // range, reported through ec.
  return ec == std::errc() && stop == end;
}

// The size argument for qemu-img, counted in mebibytes: "2G" is parsed to 2147483648 bytes and
// becomes "2048M".
std::string mebibytes(std::int64_t sizeBytes) { return fmt::format("{}M", sizeBytes / kMiB); }

// Closes the image file on every way out; a failing close is of no interest here.
struct ImageFd {
  // Negative when open failed; the destructor then has nothing to close.
  int fd;
  ~ImageFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sets the length without writing the content: it seeks to the last byte and writes a single zero
// there. For 1048576 bytes the offset is 1048575; the skipped range reads as zeros and takes no
// blocks on file systems that support holes. O_TRUNC drops whatever an earlier file of that name
// held.
Status createSparseFile(const std::string& outputFile, std::int64_t sizeBytes) {
  ImageFd file{::open(outputFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.fd < 0) return base::failWrap(base::systemError("open", outputFile, errno), "failed to create raw image file");
  // lseek takes no negative offset; sizes below one byte fail there as the kernel would.
  off_t offset = sizeBytes >= 1 ? static_cast<off_t>(sizeBytes - 1) : -1;
  if (::lseek(file.fd, offset, SEEK_SET) < 0) {
    int err = offset < 0 ? EINVAL : errno;
    return base::failWrap(base::systemError("seek", outputFile, err), "failed to seek in raw image");
  }
  const char zero = 0;
  // A signal before the byte is written gives EINTR and a retry. A return of 0 sets no errno, so
  // EIO is reported in its place.
  for (;;) {
    ssize_t n = ::write(file.fd, &zero, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return base::failWrap(base::systemError("write", outputFile, n < 0 ? errno : EIO), "failed to write to raw image");
  }
  return {};
}

}  // namespace

// Turns a recipe size into bytes: "10G" becomes 10 * 1073741824 = 10737418240, and a number
// without a suffix is taken as bytes. Only outer white space is dropped, so "10 G" fails because
// the blank stays in the number.
base::Result<std::int64_t> parseSize(std::string_view size) {
  const std::string trimmed = base::trimSpace(size);
  std::string number = trimmed;
  std::int64_t multiplier = 1;
  for (const auto& unit : kUnits) {
    // Both spellings have to be tested, since "10MB" ends in "MB" but not in "M".
    if (endsWith(number, unit.shortSuffix) || endsWith(number, unit.longSuffix)) {
      trimSuffix(number, unit.longSuffix);
      trimSuffix(number, unit.shortSuffix);
      multiplier = unit.multiplier;
      break;
    }
  }
  std::int64_t value = 0;
  if (!parseInt64(number, value)) return base::failf("invalid size value: {}", number);
  std::int64_t bytes = 0;
  // The number may fit while the product does not: 8388607T still fits in 64 bits, 8388608T is
  // exactly 2^63 and is refused.
  if (__builtin_mul_overflow(value, multiplier, &bytes)) return base::failf("invalid size value: {}", trimmed);
  return bytes;
}

// Checks the size and the file name before it creates anything, then picks the creator by format.
// The last parameter is unnamed because it is not used.
Status Builder::createQEMUImage(const std::string& format, const std::string& size, const std::string& filename,
                                const std::string&) {
  logger_.info("Creating QEMU image: {} format, {} size, filename: {}", format, size, filename);
  auto sizeBytes = parseSize(size);
  if (!sizeBytes) return base::failWrap(sizeBytes.error(), "invalid size format");
  // The name comes from the recipe: it must stay one file inside the output folder.
  if (!base::isSafeFileName(filename))
    return base::failf("invalid filename \"{}\": not usable as a file name", filename);
  const std::string outputDir = base::joinPath(workDir_, "output");
  OAK_TRY_WRAP(base::makeDirs(outputDir, 0755), "failed to create output directory");
  // The format doubles as the extension: "disk" with "qcow2" gives output/disk.qcow2. An unknown
  // format is refused below before a file of that name is opened.
  const std::string outputFile = base::joinPath(outputDir, fmt::format("{}.{}", filename, format));
  if (format == "raw") return createRawImage(outputFile, *sizeBytes);
  if (format == "qcow2") return createQcow2Image(outputFile, *sizeBytes);
  if (format == "vmdk") return createVmdkImage(outputFile, *sizeBytes);
  if (format == "vdi") return createVdiImage(outputFile, *sizeBytes);
  return base::failf("unsupported format: {}", format);
}

// Here qemu-img is optional: when it is absent or fails, the sparse file takes its place, so an
// error is returned only if that fails too.
Status Builder::createRawImage(const std::string& outputFile, std::int64_t sizeBytes) {
  if (base::findExecutable("qemu-img")) {
    auto r = base::run(base::cmd("qemu-img", {"create", "-f", "raw", outputFile, mebibytes(sizeBytes)}));
    if (r.ok()) {
      logger_.info("Created raw image with qemu-img: {} ({} bytes)", outputFile, sizeBytes);
      return {};
    }
    logger_.warn("qemu-img failed, falling back to sparse file");
  }
  // Opens the same path with O_TRUNC, so anything a failed qemu-img left there is discarded first.
  OAK_TRY(createSparseFile(outputFile, sizeBytes));
  logger_.info("Created sparse raw image: {} ({} bytes)", outputFile, sizeBytes);
  return {};
}

namespace {

// The three converted formats differ only in the name given to qemu-img and in
// the success line; a failing qemu-img is an error for them, never a fallback.
template <typename Fallback>
Status createWithQemuImg(const base::Logger& logger, const char* format, const char* label,
                         const std::string& outputFile, std::int64_t sizeBytes, Fallback fallback) {
  // Only a missing program leads to the fallback. createRawImage then does its own lookup and,
  // still finding no qemu-img, goes on to the sparse file.
  if (!base::findExecutable("qemu-img")) {
    logger.warn("qemu-img not found, falling back to raw image");
    return fallback();
  }
  auto r = base::run(base::cmd("qemu-img", {"create", "-f", format, outputFile, mebibytes(sizeBytes)}));
  if (!r.ok()) return base::failWrap(*r.failure, "qemu-img failed");
  logger.info("Created {} image: {} ({} bytes)", label, outputFile, sizeBytes);
  return {};
}

}  // namespace

// The lambda may capture by reference because createWithQemuImg calls it, if at all, before
// returning and does not keep it.
Status Builder::createQcow2Image(const std::string& outputFile, std::int64_t sizeBytes) {
  return createWithQemuImg(logger_, "qcow2", "QCOW2", outputFile, sizeBytes,
                           [&] { return createRawImage(outputFile, sizeBytes); });
}

Status Builder::createVmdkImage(const std::string& outputFile, std::int64_t sizeBytes) {
  return createWithQemuImg(logger_, "vmdk", "VMDK", outputFile, sizeBytes,
                           [&] { return createRawImage(outputFile, sizeBytes); });
}

Status Builder::createVdiImage(const std::string& outputFile, std::int64_t sizeBytes) {
  return createWithQemuImg(logger_, "vdi", "VDI", outputFile, sizeBytes,
                           [&] { return createRawImage(outputFile, sizeBytes); });
}

}  // namespace oak::builder
