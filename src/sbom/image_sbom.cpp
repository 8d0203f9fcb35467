#include "sbom/image_sbom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>

#include <openssl/evp.h>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "cache/key.h"
#include "oakrune/version.h"
#include "sbom/licenses.h"

namespace oak::sbom {

// Loads the whole file into memory, so it suits small files; fileSha256 streams instead.
base::Result<std::string> fileSha1(const std::string& path) {
  OAK_ASSIGN(const std::string bytes, base::readFile(path));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) return base::fail("sha1 failed");
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

base::Result<std::string> fileSha256(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::fail("sha256: no digest context");
  std::vector<char> buffer(1u << 20);
  // The holes' zeros come from one small shared buffer.
  static const std::vector<char> zeros(64u << 10);
  auto update = [&](const char* data, size_t n) { return EVP_DigestUpdate(ctx.get(), data, n) == 1; };
  // A raw image is mostly holes: they are hashed as the zeros they read as, without
  // reading them (which costs as much system time as the hashing itself).
  const off_t size = st.st_size;
  off_t pos = 0;
  size_t sinceCheck = 0;
  // A digest of a 5 GiB image takes seconds: an interrupt ends it.
  auto interrupted = [&](size_t n) {
    // Bytes of holes and data both count, so base::interrupted is asked about once per 64 MiB
    // rather than per chunk.
    sinceCheck += n;
    if (sinceCheck < (64u << 20)) return false;
    sinceCheck = 0;
    return base::interrupted();
  };
  // `pos` is the number of bytes hashed so far. Each turn takes one hole, then one stretch of
  // data. With 10 MiB and data only from 4 to 6 MiB, the first turn hashes 4 MiB of zeros and
  // reads 2 MiB; the second finds only a hole and hashes the last 4 MiB as zeros.
  while (pos < size) {
    off_t data = ::lseek(fd.get(), pos, SEEK_DATA);
    // Any other error, such as a file system without SEEK_DATA, treats the rest as data: the
    // digest is the same, only slower to get.
    if (data < 0) data = errno == ENXIO ? size : pos;  // ENXIO: only a hole is left
    while (pos < data) {
      const size_t n = static_cast<size_t>(std::min<off_t>(data - pos, static_cast<off_t>(zeros.size())));
      if (!update(zeros.data(), n)) return base::fail("sha256: update failed");
      pos += static_cast<off_t>(n);
      if (interrupted(n)) return base::fail(base::interruptMessage());
    }
    // The file ended in a hole, so there is nothing left to read.
    if (pos >= size) break;
    off_t hole = ::lseek(fd.get(), pos, SEEK_HOLE);
    // Limiting the stretch to the size taken at the start keeps bytes appended meanwhile out of
    // the digest.
    if (hole < 0 || hole > size) hole = size;
    // The SEEK_HOLE call moved the file offset to the end of the data, so it must go back before
    // reading.
    if (::lseek(fd.get(), pos, SEEK_SET) < 0) return std::unexpected(base::systemError("seek", path, errno));
    while (pos < hole) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
      const ssize_t n = ::read(fd.get(), buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::systemError("read", path, errno));
      // The file shrank after fstat. Without this stop the loop would spin, since `pos` would no
      // longer advance.
      if (n == 0) return base::failf("{}: shorter than its size while hashing", path);
      if (!update(buffer.data(), static_cast<size_t>(n))) return base::fail("sha256: update failed");
      // Advances by what was read, so a short read just leads to another one.
      pos += n;
      if (interrupted(static_cast<size_t>(n))) return base::fail(base::interruptMessage());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return base::fail("sha256: final failed");
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

base::Result<std::vector<SbomPackage>> treePackages(const stage::TreeWriter& tree) {
  constexpr std::string_view kStatus = "var/lib/dpkg/status";
  OAK_ASSIGN(const auto status, tree.read(kStatus));
  // A tree without a dpkg database is not an error; it has no packages to list.
  if (!status) return std::vector<SbomPackage>();
  auto parsed = parseDpkgStatus(*status);
  if (!parsed) return base::failWrap(parsed.error(), fmt::format("failed to read /{}", kStatus));
  std::vector<SbomPackage> packages;
  for (auto& package : *parsed) {
    // A copyright file that cannot be read or parsed only costs the license.
    auto copyright = tree.read(fmt::format("usr/share/doc/{}/copyright", package.name));
    std::optional<std::string> license;
    std::map<std::string, std::string> texts;
    // Two layers to test: whether the read succeeded, and whether the file was there.
    if (copyright && *copyright) {
      license = declaredLicense(**copyright);
      texts = licenseRefTexts(**copyright);
    }
    packages.push_back({std::move(package), std::move(license), std::move(texts)});
  }
  return packages;
}

base::Result<Description> describeImage(const disk::FinalImage& image, const stage::TreeWriter& tree,
                                        const BuildFacts& facts, std::future<base::Result<std::string>> rawDigest,
                                        const base::Logger& logger, const std::map<std::string, std::string>& known) {
  Description result;
  // Each file is read once, all at the same time; the raw image may be under way already.
  std::vector<std::string> paths{image.rawPath};
  for (const auto& file : image.images)
    if (file.path != image.rawPath && std::find(paths.begin(), paths.end(), file.path) == paths.end())
      paths.push_back(file.path);
  // Only a file that is there has a digest (the image programs of a test may make none).
  std::erase_if(paths, [](const std::string& path) { return !base::exists(path); });
  // digests[i] belongs to paths[i], so each path must add exactly one future.
  std::vector<std::future<base::Result<std::string>>> digests;
  for (const auto& path : paths) {
    // A known digest comes first, even before rawDigest. It is wrapped in a ready future so that
    // the collecting loop need not tell the sources apart.
    if (const auto found = known.find(path); found != known.end()) {
      std::promise<base::Result<std::string>> ready;
      ready.set_value(found->second);
      digests.push_back(ready.get_future());
      continue;
    }
    // The future can be taken only once; after the move it is no longer valid.
    if (path == image.rawPath && rawDigest.valid()) {
      digests.push_back(std::move(rawDigest));
      continue;
    }
    // The lambda refers to the string inside `paths`, so `paths` must not change while a digest
    // runs. On an early exit `digests` is destroyed first, and its std::async futures wait for
    // their threads.
    digests.push_back(std::async(std::launch::async, [&path] { return fileSha256(path); }));
  }
  // The tree is read while the digests run.
  auto packages = treePackages(tree);
  // Every future is waited for even after a failure, and the first error in path order is the one
  // reported.
  std::optional<base::Error> failed;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto digest = digests[i].get();
    if (!digest && !failed) failed = base::Error(digest.error());
    if (digest) result.sha256[paths[i]] = *digest;
  }
  // Tested before the packages, so a failed digest hides a failure to read the tree.
  if (failed) return base::failWrap(*failed, "failed to hash the image");

  if (!packages) return std::unexpected(packages.error());
  // The raw image may have been dropped from `paths` because it does not exist; its digest is then
  // left empty.
  const auto raw = result.sha256.find(image.rawPath);
  // The source date, when given, takes the place of the build time as the creation time, so that a
  // rebuild can give the same document.
  SbomInput input{.imageName = facts.recipeName,
                        .imageVersion = facts.imageVersion,
                        .imageFile = base::baseName(image.rawPath),
                        .imageSha256 = raw == result.sha256.end() ? std::string() : raw->second,
                        .baseImage = facts.baseImage,
                        .baseDigest = facts.baseDigest,
                        .created = facts.sourceDateEpoch.value_or(facts.buildTime),
                        .toolVersion = kVersion,
                        .packages = std::move(*packages),
                        .files = facts.bootFiles};
  // One line of text per partition. Sizes are cut to whole MiB: 536870912 bytes print as 512, and
  // one and a half MiB print as 1. A missing uuid shows as "-", while mountpoint and root_hash are
  // left out when empty, the latter also for any type but root-verity.
  for (const auto& p : image.partitions)
    input.partitions.push_back(fmt::format("{} {} {} MiB fs={} uuid={} partuuid={} label={}{}", p.number, p.type,
                                           p.bytes / 1048576, p.fs, p.uuid.empty() ? "-" : p.uuid, p.partUuid, p.label,
                                           p.mountpoint.empty() ? "" : " mountpoint=" + p.mountpoint) +
                                   (p.type == "root-verity" && !facts.rootHash.empty() ? " root_hash=" + facts.rootHash
                                                                                       : std::string()));
  // Rendered once and kept, so the file, its digest and its byte count below all come from the
  // same text.
  const std::string document = renderSpdx(input);
  const std::string& path = facts.sbomPath;
  if (auto written = base::writeFile(path, document, 0644); !written)
    return base::failWrap(written.error(), "failed to write the SBOM");
  logger.info("SBOM: {} ({} packages)", path, input.packages.size());
  // Hashed as written, not read back.
  OAK_ASSIGN(result.sha256[path], cache::sha256Hex(document));
  result.sbom = {.format = "spdx", .path = path, .bytes = static_cast<std::int64_t>(document.size())};
  return result;
}

}  // namespace oak::sbom
