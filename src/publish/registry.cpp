/*
 * Moves a qcow2 disk and its SBOM between local files and a registry by way of an OCI layout in a
 * temporary directory. push checks and hashes the file, has the layout written, then sends the
 * image and after it the SBOM, whose tag derives from the image's manifest digest. pull fetches
 * and checks the image, unpacks the disk and compares its digest, looks for the SBOM, and then
 * renames the results into the target directory. Failed client calls get their message from
 * clientFailure.
 */
#include "publish/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/temp_dir.h"
#include "cache/remote.h"
#include "publish/container_disk.h"

namespace oak::publish {

namespace oci = cache::oci;

namespace {

constexpr const char* kSbomSuffix = ".spdx.json";

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "denied: " keeps its colon and space, so output that merely ends in "permission denied" is not
// taken for a refused login.
bool refusedLogin(const std::string& output) {
  const std::string text = lower(output);
  for (const char* word : {"unauthorized", "authentication required", "denied: ", "invalid username/password"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// O_NOFOLLOW makes the open fail on a symbolic link, so a link counts as no qcow2, as does a file
// that cannot be read or has fewer than four bytes.
bool isQcow2(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  char magic[4] = {};
  return fd.valid() && ::read(fd.get(), magic, sizeof magic) == 4 && std::string_view(magic, 4) == "QFI\xfb";
}

// NAME.qcow2 -> NAME.spdx.json, beside it.
std::string sbomBeside(const std::string& dir, const std::string& diskName) {
  // diskName must end in ".qcow2", as the ending is cut by length and not compared:
  // "minimal.qcow2" has 13 characters, less 6 leaves "minimal".
  const std::string stem = diskName.substr(0, diskName.size() - std::string_view(".qcow2").size());
  return base::joinPath(dir, stem + kSbomSuffix);
}


}  // namespace

base::Result<ImageRef> parseImageRef(std::string_view given) {
  std::string text(given);
  if (text.starts_with("docker://")) text.erase(0, 9);
  // Never echoed: what follows an "@" may be a password.
  if (text.find('@') != std::string::npos)
    return base::fail(
        "invalid image reference: it holds an \"@\"; name HOST/REPOSITORY[:TAG] only, without credentials or a "
        "digest (the registry client reads credentials from its auth file)");
  std::string tag = "latest";
  const size_t slash = text.rfind('/');
  // A colon starts a tag just when it stands after the last slash; an earlier one belongs to the
  // port. "localhost:5000/disks/minimal:v1" gives "v1", while "localhost:5000/disks/minimal" keeps
  // "latest". Text without a slash goes whole to parseReference.
  if (const size_t colon = text.rfind(':'); colon != std::string::npos && slash != std::string::npos && colon > slash) {
    tag = text.substr(colon + 1);
    text.erase(colon);
    static constexpr size_t kMaxTag = 128;
    // The empty check comes first because front() on an empty string is undefined. A reference
    // ending in a bare colon is refused and does not fall back to "latest".
    const bool valid = !tag.empty() && tag.size() <= kMaxTag && tag.front() != '.' && tag.front() != '-' &&
                       std::all_of(tag.begin(), tag.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
                       });
    if (!valid)
      return base::failf("invalid image reference \"{}:{}\": a tag is up to 128 letters, digits, \"_\", \".\" and "
                         "\"-\", not starting with \".\" or \"-\"",
                         text, tag.substr(0, kMaxTag));
  }
  auto repo = cache::parseReference(text);
  if (!repo) {
    std::string message = repo.error().message();
    // parseReference words its errors for the cache: position 8 is just past "invalid ", and the 5
    // characters replaced there are "cache".
    if (message.starts_with("invalid cache reference")) message.replace(8, 5, "image");
    return base::fail(message);
  }
  return ImageRef{.repo = *repo, .tag = tag};
}

std::string clientFailure(std::string_view what, const ImageRef& ref, const std::string& output,
                          const std::string& authFile) {
  std::string said = cache::clientMessage(output);
  if (refusedLogin(output)) {
    // The registry's own words are enough: the paths and digests before them are noise here.
    const std::string text = lower(said);
    // lower changes bytes one for one, so an offset found in text fits said as well. The first
    // word in list order decides the cut; when none occurs in said, it stays whole. Keep the list
    // equal to the one in refusedLogin.
    for (const char* word : {"unauthorized", "authentication required", "denied: ", "invalid username/password"})
      if (const size_t at = text.find(word); at != std::string::npos) {
        said = said.substr(at);
        break;
      }
    return fmt::format("failed to {} {}: the registry refused the login ({}); the credentials come from {} "
                       "(set them with: skopeo login {})",
                       what, ref.text(), said,
                       authFile.empty() ? std::string("the registry client's auth file") : authFile, ref.repo.host);
  }
  return fmt::format("failed to {} {}: {}{}", what, ref.text(), said, cache::authFileHint(output));
}

base::Result<Pushed> push(const std::string& image, const ImageRef& ref, const std::string& authFile,
                          std::optional<std::int64_t> epoch, const base::Logger& logger) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return std::unexpected(base::systemError("stat", image, errno));
  if (!S_ISREG(st.st_mode)) return base::failf("{} is not a regular file", image);
  if (!isQcow2(image)) return base::failf("{} is not a qcow2 image: a containerDisk holds a qcow2 file", image);
  DiskFacts facts;
  facts.name = base::baseName(image);
  // "root.img" is published as "root.img.qcow2"; the check below sees this final name, before any
  // hashing or network work.
  if (!facts.name.ends_with(".qcow2")) facts.name += ".qcow2";
  if (!isDiskName(facts.name))
    return base::failf("{}: a disk file name is letters, digits, \".\", \"_\" and \"-\"", image);
  facts.created = epoch.value_or(st.st_mtime);
  OAK_ASSIGN(const oci::Digests digests, oci::digestFile(image, oci::WithChecksum::No));
  facts.sha256 = digests.sha256;
  std::string sbom = sbomBeside(base::dirName(image), base::baseName(image).ends_with(".qcow2")
                                                          ? base::baseName(image)
                                                          : facts.name);
  if (!base::exists(sbom)) {
    logger.warn("No SBOM beside {} ({}): the disk goes without one", image, sbom);
    sbom.clear();
  }

  OAK_ASSIGN(base::TempDir work, base::TempDir::create("oakrune-push"));
  const std::string layout = base::joinPath(work.path(), "layout");
  OAK_ASSIGN(const Written written, writeDiskLayout(layout, ref.tag, image, sbom, facts));
  logger.info("Pushing {} ({} bytes, {}) to {}", facts.name, digests.size, facts.sha256, ref.text());
  // The image goes ahead of the SBOM that names it as subject. If the SBOM's push then fails, the
  // caller gets an error although the disk is already in the registry.
  if (auto r = base::runStep(cache::pushCommand(layout, ref.repo, ref.tag, digests.size, authFile)); !r)
    return base::fail(clientFailure("push", ref, r.error().message(), authFile));
  Pushed out{.disk = written.disk.digest, .sbom = "", .sbomTag = ""};
  if (written.sbom) {
    // A registry without the referrers API finds it by this tag; one with it lists it too.
    if (auto r = base::runStep(cache::pushCommand(layout, ref.repo, written.sbomTag, written.sbom->size, authFile)); !r)
      return base::fail(clientFailure("push the SBOM of", ref, r.error().message(), authFile));
    out.sbom = written.sbom->digest;
    out.sbomTag = written.sbomTag;
  }
  return out;
}

base::Result<Pulled> pull(const ImageRef& ref, const std::string& dir, const std::string& authFile,
                          const base::Logger& logger) {
  OAK_TRY_WRAP(base::makeDirs(dir, 0755), "failed to create " + dir);
  // Beside the result: the disk is renamed into place, never copied twice.
  OAK_ASSIGN(base::TempDir work, base::TempDir::create(".oakrune-pull", dir));
  auto manifest = base::runStep(cache::inspectCommand(ref.repo, ref.tag, authFile));
  if (!manifest) return base::fail(clientFailure("pull", ref, manifest.error().message(), authFile));
  std::int64_t bytes = 0;
  try {
    // Log lines in the captured output would break the parse. An image index has no "layers", so
    // at() throws and ends in the same error as text that is not JSON.
    const auto m = nlohmann::json::parse(cache::withoutLogLines(*manifest));
    for (const auto& layer : m.at("layers")) bytes += layer.at("size").get<std::int64_t>();
  } catch (const nlohmann::json::exception&) {
    return base::failf("failed to pull {}: its manifest is not an OCI image manifest", ref.text());
  }
  const std::string diskLayout = base::joinPath(work.path(), "disk");
  if (auto r = base::runStep(cache::pullCommand(ref.repo, ref.tag, diskLayout, bytes, authFile)); !r)
    return base::fail(clientFailure("pull", ref, r.error().message(), authFile));
  auto disk = readDiskLayout(diskLayout, ref.tag);
  if (!disk) return base::failWrap(disk.error(), fmt::format("failed to pull {}", ref.text()));

  // Only the one member: a link or a directory the layer holds elsewhere is never made.
  const std::string unpacked = base::joinPath(work.path(), "unpacked");
  OAK_TRY(base::makeDirs(unpacked, 0700));
  const std::string member = "disk/" + disk->facts.name;
  // --no-wildcards makes tar take the member's name literally. Without --no-same-owner, a run as
  // root would give the file to the owner recorded in the layer.
  OAK_TRY(base::runStep(base::cmd("tar",
                                  {"--extract", "--file", disk->layerPath, "--directory", unpacked, "--no-same-owner",
                                   "--no-same-permissions", "--no-wildcards", member},
                                  base::Output::CaptureCombined),
                        "failed to unpack the disk layer"));
  const std::string file = base::joinPath(unpacked, member);
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and let its target pass as the disk.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::failf("failed to pull {}: the layer's {} is not a regular file", ref.text(), member);
  OAK_ASSIGN(const oci::Digests got, oci::digestFile(file, oci::WithChecksum::No));
  // The layer's digest covers the tar archive, so the disk inside is hashed on its own and
  // compared with the digest from the manifest's annotation.
  if (got.sha256 != disk->facts.sha256)
    return base::failf("failed to pull {}: {} is {}, the manifest names {}", ref.text(), member, got.sha256,
                       disk->facts.sha256);
  Pulled out;
  out.sha256 = got.sha256;
  out.disk = base::joinPath(dir, disk->facts.name);

  // The SBOM is fetched and checked before either file goes into place: a failed pull leaves neither.
  const std::string sbomTag = referrersTag(disk->manifest.digest);
  const ImageRef sbomRef{.repo = ref.repo, .tag = sbomTag};
  std::string document;
  auto sbomManifest = base::runStep(cache::inspectCommand(ref.repo, sbomTag, authFile));
  if (sbomManifest) {
    const std::string sbomLayout = base::joinPath(work.path(), "sbom");
    if (auto r = base::runStep(cache::pullCommand(ref.repo, sbomTag, sbomLayout, 0, authFile)); !r)
      return base::fail(clientFailure("pull", sbomRef, r.error().message(), authFile));
    // A tag can be moved to other content, so the artifact has to name this disk's manifest as its
    // subject.
    auto checked = readSbomLayout(sbomLayout, sbomTag, disk->manifest);
    if (!checked) return base::failWrap(checked.error(), fmt::format("failed to pull the SBOM of {}", ref.text()));
    // This path lies inside work, so the file must be renamed out before work goes out of scope.
    document = *checked;
  } else if (cache::classifyLookup(sbomManifest.error().message()) != cache::Failure::Missing) {
    // A refused login or a broken connection does not show that there is no SBOM, so it ends the
    // pull; a Missing tag gives just a warning.
    return base::fail(clientFailure("pull the SBOM of", ref, sbomManifest.error().message(), authFile));
  } else {
    logger.warn("No SBOM refers to {} (no tag {})", ref.text(), sbomTag);
  }
  // The layer holds the disk as 0440, so the owner is given write permission here. work lies
  // inside dir, which keeps the rename on one file system, and a file already there under that
  // name is replaced.
  if (::chmod(file.c_str(), 0640) != 0 || ::rename(file.c_str(), out.disk.c_str()) != 0)
    return std::unexpected(base::systemError("rename", out.disk, errno));
  if (!document.empty()) {
    out.sbom = sbomBeside(dir, disk->facts.name);
    if (::chmod(document.c_str(), 0640) != 0 || ::rename(document.c_str(), out.sbom.c_str()) != 0)
      return std::unexpected(base::systemError("rename", out.sbom, errno));
  }
  return out;
}

}  // namespace oak::publish
