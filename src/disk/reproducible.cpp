#include "disk/reproducible.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"

namespace oak::disk {

base::Result<std::string> rootUuidFor(const std::optional<repro::Seed>& seed) {
  if (seed) return repro::derivedUuid(*seed, "root-fs");
  return newUuid();
}

base::Result<std::string> espVolumeIdFor(const std::optional<repro::Seed>& seed) {
  if (seed) return repro::derivedVolumeId(*seed, "esp");
  return newFatVolumeId();
}

std::vector<std::string> mkfsFromTree(const std::string& tree, const std::string& image, const Layout& layout,
                                      const std::string& rootUuid, const std::optional<repro::Seed>& seed) {
  std::vector<std::string> argv;
  std::string extended = fmt::format("offset={}", layout.rootFirst * kSector);
  if (seed) {
    // e2fsprogs 1.47.0 reads no SOURCE_DATE_EPOCH, but takes its clock (the super
    // block's times, the root and lost+found) from E2FSPROGS_FAKE_TIME. mke2fs keeps
    // only the last -E, so the hash seed joins the offset.
    argv = {"env", fmt::format("E2FSPROGS_FAKE_TIME={}", seed->epoch)};
    extended += ",hash_seed=" + repro::derivedUuid(*seed, "ext4-hash-seed");
  }
  for (auto& a : std::vector<std::string>{"mkfs.ext4", "-F", "-U", rootUuid, "-E", extended, "-d", tree, image,
                                          fmt::format("{}k", layout.rootBytes() / 1024)})
    argv.push_back(std::move(a));
  return argv;
}

base::Status fixPartitionGuids(const std::string& image, const Layout& layout, const repro::Seed& seed) {
  auto sfdisk = [&](std::vector<std::string> args, std::string_view what) -> base::Status {
    OAK_TRY(base::runStep(base::cmd("sfdisk", std::move(args), base::Output::CaptureCombined),
                          fmt::format("failed to set the {}", what)));
    return {};
  };
  OAK_TRY(sfdisk({"--disk-id", image, repro::derivedUuid(seed, "gpt-disk")}, "disk GUID"));
  const int partitions = 1 + (layout.biosPartition ? 1 : 0) + (layout.espNumber ? 1 : 0);
  for (int n = 1; n <= partitions; ++n)
    OAK_TRY(sfdisk({"--part-uuid", image, std::to_string(n), repro::derivedUuid(seed, fmt::format("gpt-part-{}", n))},
                   fmt::format("GUID of partition {}", n)));
  return {};
}

base::Status clampTreeTimes(const base::PrivilegedSeam& seam, const std::string& tree, const repro::Seed& seed) {
  const std::string at = fmt::format("@{}", seed.epoch);
  // -P: links are changed themselves (touch -h), never followed out of the tree.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"find", "-P", tree, "-newermt", at, "-exec", "touch", "-h", "-m", "-d", at, "{}", "+"},
           {"find", "-P", tree, "-exec", "touch", "-h", "-a", "-d", at, "{}", "+"}}) {
    auto r = base::runPrivileged(seam, argv, {.output = base::Output::CaptureCombined});
    if (!r) return base::failWrap(r.error(), "failed to clamp the tree's times");
  }
  return {};
}

base::Status removeVaryingFiles(const base::PrivilegedSeam& seam, const std::string& tree) {
  static constexpr const char* kFiles[] = {
      "var/log/dpkg.log",          "var/log/alternatives.log",        "var/log/apt/history.log",
      "var/log/apt/term.log",      "var/log/apt/eipp.log.xz",         "var/cache/apt/pkgcache.bin",
      "var/cache/apt/srcpkgcache.bin", "var/cache/ldconfig/aux-cache", "var/lib/dpkg/status-old",
      "var/lib/dpkg/diversions-old",   "var/lib/dpkg/statoverride-old", "var/cache/debconf/config.dat-old",
      "var/cache/debconf/templates.dat-old", "var/cache/debconf/passwords.dat-old"};
  std::vector<std::string> argv{"rm", "-f", "--"};
  for (const char* file : kFiles) {
    // The last element is removed itself: a link there never leads rm out of the tree.
    OAK_ASSIGN(std::string path, base::resolveInTree(seam, tree, file, base::FinalLink::Keep));
    argv.push_back(std::move(path));
  }
  auto r = base::runPrivileged(seam, std::move(argv), {.output = base::Output::CaptureCombined});
  if (!r) return base::failWrap(r.error(), "failed to remove the build's logs and caches");
  return {};
}

base::Status fixChangeTimes(const base::PrivilegedSeam& seam, const std::string& tree, const std::string& image, const Layout& layout,
                            const repro::Seed& seed) {
  return fixChangeTimesAt(seam, tree, image, layout.rootFirst * kSector, seed);
}

base::Status fixChangeTimesAt(const base::PrivilegedSeam& seam, const std::string& tree, const std::string& image, std::int64_t offset,
                              const repro::Seed& seed) {
  auto listed = base::runPrivileged(seam, {"find", "-P", tree, "-mindepth", "1", "-printf", "%P\\0"},
                                    {.output = base::Output::CaptureStdout});
  if (!listed) return base::failWrap(listed.error(), "failed to list the tree");
  const std::string when = std::to_string(seed.epoch);
  std::vector<std::string_view> names;
  for (size_t pos = 0; pos < listed->size();) {
    const size_t end = std::min(listed->find('\0', pos), listed->size());
    if (end > pos) names.emplace_back(listed->data() + pos, end - pos);
    pos = end + 1;
  }
  // In name order, not the tree's directory order (which a restore from the cache
  // changes): debugfs's writes, which the super block counts, are then the same.
  std::sort(names.begin(), names.end());
  std::string commands = "sif / ctime " + when + "\n";
  for (const std::string_view name : names) {
    // debugfs reads one command a line, a name in double quotes.
    if (name.find_first_of("\"\n") != std::string_view::npos)
      return base::failf("cannot fix the change time of /{}: its name holds a quote or a newline", name);
    commands += fmt::format("sif \"/{}\" ctime {}\n", name, when);
  }
  commands += "sif /lost+found ctime " + when + "\n";
  const std::string fileSystem = fmt::format("{}?offset={}", image, offset);
  // debugfs exits 0 whatever its commands do: an error shows as a line of its own.
  auto debugfs = [&](std::string input, std::string_view context) -> base::Status {
    base::Command command = base::cmd("env", {"E2FSPROGS_FAKE_TIME=" + when, "debugfs", "-w", "-f", "-", fileSystem},
                                      base::Output::CaptureCombined);
    command.stdinData = std::move(input);
    OAK_ASSIGN(const std::string output, base::runStep(command, context));
    for (const auto line : base::splitLines(output)) {
      if (!line.empty() && !line.starts_with("debugfs")) return base::failf("{}: {}", context, line);
    }
    return {};
  };
  OAK_TRY(debugfs(std::move(commands), "failed to set the change times"));
  // Every super block counts the writes made to the file system so far, and mke2fs's
  // vary with the tree it reads (one restored from the stage cache gives another count)
  // though the file system comes out the same. A session of its own,
  // which writes nothing before it closes, sets the count to 0 in all of them.
  return debugfs("ssv kbytes_written 0\nclose -a\n", "failed to reset the write count");
}

base::Status fixVmdkContentId(const std::string& path, const repro::Seed& seed) {
  // The descriptor of a monolithic sparse or streamOptimized file starts in sector 1
  // and is small; 64 KiB holds it.
  constexpr size_t kSearch = 64 * 1024;
  base::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  std::string head(kSearch, '\0');
  const ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return std::unexpected(base::systemError("read", path, errno));
  head.resize(static_cast<size_t>(n));
  const size_t at = head.find("\nCID=");
  const size_t value = at + 5;
  auto isHex = [&](size_t i) { return i < head.size() && std::isxdigit(static_cast<unsigned char>(head[i])); };
  // qemu-img prints the id without leading zeros: one to eight digits.
  size_t digits = 0;
  if (at != std::string::npos)
    while (digits < 8 && isHex(value + digits)) ++digits;
  if (digits == 0 || value + digits >= head.size() || head[value + digits] != '\n')
    return base::failf("{}: no content id in the vmdk descriptor", path);
  // The rest of the descriptor moves by the digits added; it is followed by the
  // zeros that pad its sectors, which must have room for them.
  const size_t end = head.find('\0', value);
  const size_t grow = 8 - digits;
  if (end == std::string::npos || end + grow > head.size() ||
      head.find_first_not_of('\0', end) < end + grow)
    return base::failf("{}: no room to rewrite the vmdk descriptor", path);
  // ffffffff and fffffffe mean "no parent" and "invalid": a derived id avoids both.
  std::string cid = repro::derivedUuid(seed, "vmdk-cid").substr(0, 8);
  if (cid.starts_with("ffffff")) cid[0] = '7';
  const std::string text = cid + head.substr(value + digits, end - value - digits);
  if (::pwrite(fd.get(), text.data(), text.size(), static_cast<off_t>(value)) != static_cast<ssize_t>(text.size()))
    return std::unexpected(base::systemError("write", path, errno));
  if (fd.close() != 0) return std::unexpected(base::systemError("close", path, errno));
  return {};
}

base::Status fixVdiUuids(const std::string& path, const repro::Seed& seed) {
  constexpr off_t kSignature = 0x40;
  constexpr off_t kUuids = 0x188;
  base::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  // The signature 0xbeda107f and version 1.1, little-endian: the layout these offsets hold for.
  static constexpr unsigned char kHeader[8] = {0x7f, 0x10, 0xda, 0xbe, 0x01, 0x00, 0x01, 0x00};
  unsigned char header[8] = {};
  if (::pread(fd.get(), header, sizeof header, kSignature) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, kHeader, sizeof header) != 0)
    return base::failf("{}: not a vdi 1.1 image", path);
  std::string bytes;
  for (const char* purpose : {"vdi-image", "vdi-snapshot"}) {
    std::string hex = repro::derivedUuid(seed, purpose);
    std::erase(hex, '-');
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  if (::pwrite(fd.get(), bytes.data(), bytes.size(), kUuids) != static_cast<ssize_t>(bytes.size()))
    return std::unexpected(base::systemError("write", path, errno));
  if (fd.close() != 0) return std::unexpected(base::systemError("close", path, errno));
  return {};
}

base::Status fixConvertedIds(const std::vector<ImageFile>& images, const repro::Seed& seed) {
  for (const auto& file : images) {
    if (file.format == "vmdk") OAK_TRY_WRAP(fixVmdkContentId(file.path, seed), "failed to fix the vmdk's id");
    if (file.format == "vdi") OAK_TRY_WRAP(fixVdiUuids(file.path, seed), "failed to fix the vdi's ids");
  }
  return {};
}

}  // namespace oak::disk
