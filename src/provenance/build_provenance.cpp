/*
 * Records what a build was made from and what it produced, and signs that record when given a key.
 * writeProvenance gathers the digests and installed packages, clears the files of an earlier run,
 * then sends each new file through put, which writes it and notes its digest. Without a key it
 * ends after the statement. With one, the envelope, the sums list and that list's signature follow
 * in this order, since the list needs the statement's digest and the last signature needs the
 * list.
 */
#include "provenance/build_provenance.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "cache/key.h"
#include "oakrune/version.h"
#include "provenance/apt_records.h"
#include "provenance/dsse.h"
#include "provenance/statement.h"
#include "sbom/control_file.h"
#include "sbom/image_sbom.h"

namespace oak::provenance {

namespace {

// Written whole and hashed as written.
base::Status put(Written& written, const std::string& path, std::string_view content, const char* format) {
  if (auto st = base::writeFile(path, content, 0644); !st)
    return base::failWrap(st.error(), "failed to write " + base::baseName(path));
  // Hashed from memory, so the file is not read back; a failed write has already returned and
  // leaves no entry.
  OAK_ASSIGN(written.sha256[path], cache::sha256Hex(content));
  written.files.push_back({.format = format, .path = path, .bytes = static_cast<std::int64_t>(content.size())});
  return {};
}

}  // namespace

std::string sha256Sums(const std::map<std::string, std::string>& digestByName) {
  std::string out;
  // The map's order gives the name order; {"a.img", "12"} becomes "12  a.img" and a newline, with
  // two spaces between.
  for (const auto& [name, hex] : digestByName) out += hex + "  " + name + "\n";
  return out;
}

base::Result<Written> writeProvenance(const BuildFacts& facts, const stage::TreeWriter& tree,
                                      const std::map<std::string, std::string>& outputs, const SigningKey* key,
                                      const base::Logger& logger) {
  ProvenanceInput input{.recipeName = facts.recipeName,
                        .recipeFile = base::baseName(facts.recipePath),
                        .recipeSha256 = {},
                        .baseImage = facts.baseImage,
                        .baseDigest = facts.baseDigest,
                        .packages = {},
                        .toolVersion = kVersion,
                        .sourceDateEpoch = facts.sourceDateEpoch,
                        .privilege = facts.privilege,
                        .subjects = {}};
  OAK_ASSIGN(input.recipeSha256, sbom::fileSha256(facts.recipePath));
  std::map<std::string, std::string> byName;
  // Directories are dropped, so /out/a.img is recorded as a.img, and outputs need distinct base
  // names.
  for (const auto& [path, hex] : outputs) byName[base::baseName(path)] = hex;
  for (const auto& [name, hex] : byName) input.subjects.push_back({name, hex});

  OAK_ASSIGN(const auto status, tree.read("var/lib/dpkg/status"));
  // A tree without a dpkg status file gives an empty package list, but one that does not parse is
  // an error.
  if (status) {
    auto installed = sbom::parseDpkgStatus(*status);
    if (!installed) return base::failWrap(installed.error(), "failed to read /var/lib/dpkg/status");
    auto debs = aptDebDigests(tree);
    if (!debs) return base::failWrap(debs.error(), "failed to read apt's package lists");
    for (const auto& p : *installed) {
      const auto found = debs->find({p.name, p.version, p.architecture});
      // Name, version and architecture must all match; a package found in no list is still
      // recorded, with an empty digest.
      input.packages.push_back({p.name, p.version, p.architecture, found == debs->end() ? "" : found->second});
    }
  }

  // The recipe and the tree have been read by now, so a failure there leaves the earlier files
  // untouched.
  Written written;
  const std::string base = base::joinPath(facts.outputDir, facts.recipeName);
  // An unsigned build leaves no signature of an earlier one beside its image.
  for (const auto& path : provenancePaths(facts.outputDir, facts.recipeName))
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(base::systemError("remove", path, errno));
  const std::string statement = renderStatement(input);
  OAK_TRY(put(written, base + ".provenance.json", statement, "provenance"));
  logger.info("Provenance: {}.provenance.json", base);
  if (!key) return written;

  // The signature covers the payload type together with the statement, not the bare text of the
  // JSON file.
  OAK_ASSIGN(auto signature, key->sign(preAuthEncoding(kPayloadType, statement)));
  const Envelope envelope{.payloadType = kPayloadType,
                          .payload = statement,
                          .signatures = {{.keyid = key->fingerprint(), .sig = std::move(signature)}}};
  OAK_TRY(put(written, base + ".provenance.dsse.json", renderEnvelope(envelope), "dsse"));
  // Added only after the subjects were filled, as the statement cannot hold its own digest. The
  // envelope is not in the sums list.
  byName[base::baseName(base + ".provenance.json")] = written.sha256[base + ".provenance.json"];
  const std::string sums = sha256Sums(byName);
  OAK_TRY(put(written, base + ".sha256sums", sums, "sha256sums"));
  OAK_ASSIGN(auto detached, key->sign(sums));
  OAK_TRY(put(written, base + ".sha256sums.sig", detached, "signature"));
  logger.info("Signed with key {}", key->fingerprint());
  return written;
}

// These names must match the ones writeProvenance puts: a file missing here would outlive the
// build it describes.
std::vector<std::string> provenancePaths(const std::string& outputDir, const std::string& recipeName) {
  const std::string base = base::joinPath(outputDir, recipeName);
  return {base + ".provenance.json", base + ".provenance.dsse.json", base + ".sha256sums", base + ".sha256sums.sig"};
}

}  // namespace oak::provenance
