/*
 * Verifies an image file against its provenance and collects the outcome as a list of named
 * checks. verifyImage finds and reads the provenance, unwraps a DSSE envelope if there is one, and
 * passes the statement to the helpers, which append their results to the shared Verification.
 * Unreadable provenance or an unusable statement ends the run early, while a failed signature,
 * image or SBOM check is recorded and the rest go on. The caller learns the overall verdict from
 * Verification::ok.
 */
#include "provenance/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "provenance/dsse.h"
#include "provenance/signing.h"
#include "provenance/statement.h"
#include "cache/key.h"
#include "sbom/image_sbom.h"

namespace oak::provenance {

namespace {

// 64 * 2^20 bytes, that is 64 MiB; the shift by 20 in the error message turns it back into 64.
constexpr size_t kDocumentLimit = 64u << 20;

// A document named on the command line: a regular file, bounded.
base::Result<std::string> readDocument(const std::string& path) {
  // O_NONBLOCK lets a FIFO be opened without waiting for a writer, so that the check below can
  // refuse it.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::failf("{}: not a regular file", path);
  if (static_cast<size_t>(st.st_size) > kDocumentLimit) return base::failf("{}: larger than {} MiB", path, kDocumentLimit >> 20);
  // The limit is passed on as well, since the file may have grown after fstat.
  return base::readAll(fd.get(), path, kDocumentLimit);
}

// "out/disk.qcow2" gives "out", and a bare "disk.qcow2" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The subject digest of `name`, or empty.
std::string subjectDigest(const nlohmann::json& statement, const std::string& name) {
  if (!statement.contains("subject") || !statement["subject"].is_array()) return {};
  for (const auto& s : statement["subject"])
    if (s.is_object() && s.value("name", "") == name && s.contains("digest") && s["digest"].is_object())
      return s["digest"].value("sha256", "");
  return {};
}

}  // namespace

base::Result<std::string> regularFileSha256(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file is accepted. The type is tested
  // before hashing because reading a FIFO could block.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::failf("{}: not a regular file", path);
  return sbom::fileSha256(path);
}

bool Verification::ok() const {
  for (const auto& c : checks)
    if (!c.ok) return false;
  // An empty list is no success: a Verification on which nothing was checked is not ok.
  return !checks.empty();
}

std::string defaultProvenance(const std::string& image) {
  const std::string dir = parentOf(image);
  std::string stem = base::baseName(image);
  // Only the last extension goes: "disk.tar.gz" becomes "disk.tar". A dot in first place is kept,
  // so ".img" does not shrink to an empty stem.
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  // The order matters: when both files exist, the signed envelope is chosen over the bare
  // statement.
  for (const char* suffix : {".provenance.dsse.json", ".provenance.json"}) {
    const std::string candidate = base::joinPath(dir, stem + suffix);
    if (base::exists(candidate)) return candidate;
  }
  return {};
}

namespace {

void add(Verification& v, std::string name, bool ok, std::string detail) {
  v.checks.push_back({std::move(name), ok, std::move(detail)});
}

// The envelope's signature by `keyFile`, when one is given.
void checkSignature(Verification& v, const std::string& keyFile, const std::optional<Envelope>& envelope) {
  // Without a key the entry is recorded as passed, so ok() does not depend on the signature; only
  // the detail text tells that nothing was verified.
  if (keyFile.empty()) {
    add(v, "signature", true, "not checked (no --key given)");
    return;
  }
  auto key = PublicKey::load(keyFile);
  if (!key) {
    add(v, "signature", false, key.error().message());
  } else if (!envelope) {
    add(v, "signature", false, "the provenance is not signed (no DSSE envelope)");
  } else if (envelope->payloadType != kPayloadType) {
    add(v, "signature", false, fmt::format("payload type \"{}\" is not \"{}\"", envelope->payloadType, kPayloadType));
  } else {
    // The encoding is rebuilt from the decoded payload, the same bytes that verifyImage parses as
    // the statement, so what is verified is what is read.
    const std::string pae = preAuthEncoding(envelope->payloadType, envelope->payload);
    bool verified = false;
    // One matching signature is enough, and the loop tries the key on each until then. The keyid
    // is not consulted, and an envelope with no signatures leaves verified false.
    for (const auto& s : envelope->signatures) verified = verified || key->verify(pae, s.sig);
    if (verified) add(v, "signature", true, fmt::format("signed by key {}", key->fingerprint()));
    else add(v, "signature", false, fmt::format("no signature of the envelope verifies with key {}", key->fingerprint()));
  }
}

// What a rebuild needs of the statement; nothing when it lacks a field.
std::optional<Recorded> recordedOf(const nlohmann::json& statement) {
  // at() throws when a key is missing, while value() falls back to its default. A missing recipe
  // digest object therefore drops the whole record, but a missing recipe file name only leaves
  // that field empty.
  try {
    Recorded recorded;
    const auto& definition = statement.at("predicate").at("buildDefinition");
    const auto& external = definition.at("externalParameters");
    recorded.recipeFile = external.at("recipe").value("file", "");
    recorded.recipeSha256 = external.at("recipe").at("digest").value("sha256", "");
    if (external.contains("sourceDateEpoch")) recorded.sourceDateEpoch = external["sourceDateEpoch"].get<std::int64_t>();
    recorded.privilege = definition.value("internalParameters", nlohmann::json::object()).value("privilege", "");
    for (const auto& s : statement.at("subject")) recorded.subjects[s.at("name")] = s.at("digest").value("sha256", "");
    return recorded;
  } catch (const nlohmann::json::exception&) {
    // A statement without these fields still has its subjects checked; only a rebuild needs them.
    return std::nullopt;
  }
}

// The image's digest against its subject in the statement.
void checkImageDigest(Verification& v, const std::string& image, const nlohmann::json& statement) {
  const std::string name = base::baseName(image);
  auto digest = regularFileSha256(image);
  if (!digest) {
    add(v, "image digest", false, digest.error().message());
  } else {
    const std::string recorded = subjectDigest(statement, name);
    // A file the statement does not list is told apart from one whose digest differs, so the
    // message names the actual cause.
    if (recorded.empty()) add(v, "image digest", false, fmt::format("{} is no subject of the provenance", name));
    else if (recorded != *digest)
      add(v, "image digest", false, fmt::format("sha256 of {} is {}, the provenance records {}", name, *digest, recorded));
    else add(v, "image digest", true, fmt::format("{} sha256:{}", name, *digest));
  }
}

// The SBOM's digest against its subject, and the image it names against the image's.
void checkSbom(Verification& v, const std::string& sbom, const nlohmann::json& statement) {
  auto sbomText = readDocument(sbom);
  if (!sbomText) {
    add(v, "sbom", false, sbomText.error().message());
    return;
  }
  // The digest is taken from the text already in memory, so the bytes hashed are the bytes parsed
  // below.
  auto sbomDigest = cache::sha256Hex(*sbomText);
  if (!sbomDigest) {
    add(v, "sbom", false, sbomDigest.error().message());
    return;
  }
  std::string problem;
  try {
    const auto doc = nlohmann::json::parse(*sbomText);
    const std::string sbomName = base::baseName(sbom);
    std::string imageFile, imageSha;
    for (const auto& p : doc.value("packages", nlohmann::json::array()))
      if (p.value("SPDXID", "") == "SPDXRef-Image") {
        imageFile = p.value("packageFileName", "");
        for (const auto& c : p.value("checksums", nlohmann::json::array()))
          if (c.value("algorithm", "") == "SHA256") imageSha = c.value("checksumValue", "");
      }
    // The first failing test sets the message. The emptiness test must precede the last
    // comparison: for an unlisted name subjectDigest returns an empty string, which would equal an
    // empty imageSha. The image is not hashed here; the SBOM's claim is compared with the
    // statement's subject.
    if (subjectDigest(statement, sbomName) != *sbomDigest) problem = fmt::format("{} is not the SBOM the provenance records", sbomName);
    else if (imageFile.empty() || imageSha.empty()) problem = "the SBOM names no image file with a SHA256";
    else if (subjectDigest(statement, imageFile) != imageSha)
      problem = fmt::format("the SBOM's image {} sha256:{} is not the one the provenance records", imageFile, imageSha);
    if (problem.empty()) add(v, "sbom", true, fmt::format("{} names {} sha256:{}", sbomName, imageFile, imageSha));
  } catch (const nlohmann::json::exception& e) {
    problem = fmt::format("{}: not JSON: {}", sbom, e.what());
  }
  // The success entry is added only while problem is empty, so exactly one "sbom" entry results on
  // either path.
  if (!problem.empty()) add(v, "sbom", false, problem);
}

}  // namespace

Verification verifyImage(const VerifyRequest& request) {
  Verification v;
  // An explicitly given path is used as it is; the search beside the image happens only when none
  // was given.
  v.provenancePath = request.provenance.empty() ? defaultProvenance(request.image) : request.provenance;
  if (v.provenancePath.empty()) {
    add(v, "provenance", false, fmt::format("no provenance beside {} (give --provenance FILE)", request.image));
    return v;
  }
  auto text = readDocument(v.provenancePath);
  if (!text) {
    add(v, "provenance", false, text.error().message());
    return v;
  }

  // An envelope holds the statement; a bare statement has no signature to check.
  std::string statementText = *text;
  std::optional<Envelope> envelope;
  try {
    const auto doc = nlohmann::json::parse(*text);
    // The payloadType key decides which form this is. Once it is present, a malformed envelope is
    // an error and is not retried as a bare statement.
    if (doc.is_object() && doc.contains("payloadType")) {
      auto parsed = parseEnvelope(*text);
      if (!parsed) {
        add(v, "provenance", false, parsed.error().message());
        return v;
      }
      envelope = std::move(*parsed);
      // From here on only the decoded payload counts; for a bare statement the text stays the
      // whole file.
      statementText = envelope->payload;
    }
  } catch (const nlohmann::json::exception& e) {
    add(v, "provenance", false, fmt::format("{}: not JSON: {}", v.provenancePath, e.what()));
    return v;
  }
  add(v, "provenance", true, envelope ? fmt::format("{} (DSSE envelope)", v.provenancePath) : v.provenancePath);

  // The result is not tested here: a bad signature is on record and makes ok() false, yet the
  // digests are still compared.
  checkSignature(v, request.key, envelope);

  nlohmann::json statement;
  try {
    statement = nlohmann::json::parse(statementText);
  } catch (const nlohmann::json::exception& e) {
    add(v, "statement", false, fmt::format("not JSON: {}", e.what()));
    return v;
  }
  // The checks below rely on the layout of these two types, so a statement of another type or
  // predicate stops here.
  if (!statement.is_object() || statement.value("_type", "") != kStatementType ||
      statement.value("predicateType", "") != kPredicateType) {
    add(v, "statement", false, "not an in-toto Statement v1 with a SLSA Provenance v1 predicate");
    return v;
  }
  add(v, "statement", true, "in-toto Statement v1, SLSA Provenance v1");
  // Stays unset when a field is missing, which adds no failed check; a caller has to test it
  // separately from ok().
  v.recorded = recordedOf(statement);
  checkImageDigest(v, request.image, statement);
  if (!request.sbom.empty()) checkSbom(v, request.sbom, statement);
  return v;
}

}  // namespace oak::provenance
