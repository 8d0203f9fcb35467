/*
 * Checks provenance from its smallest parts up to a complete signed build. The early tests cover
 * the signed byte encoding, the envelope, the statement's JSON, the apt package lists and key
 * loading, each on its own. The last test joins them: it lays out an image, SBOM, recipe and
 * package database in a temporary directory, has writeProvenance describe and sign them, and has
 * verifyImage check the result. It then changes one thing at a time and compares the names of the
 * failed checks. Keys are generated during the run, and the files must exist before their digests
 * are taken.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/temp_dir.h"
#include "provenance/apt_records.h"
#include "provenance/build_provenance.h"
#include "provenance/dsse.h"
#include "provenance/signing.h"
#include "provenance/statement.h"
#include "provenance/verify.h"
#include "sbom/image_sbom.h"

namespace fs = std::filesystem;
using namespace oak::provenance;

namespace {

// Parent directories come first because an ofstream does not create them and would only fail to
// open. Binary mode keeps the bytes as given, which matters for content that is hashed afterwards.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh key of `type` ("ED25519", "EC" P-256, "RSA") as a PEM private key file, and
// its public half beside it as NAME.pub.
std::string makeKey(const fs::path& dir, const std::string& name, const char* type) {
  // The extra arguments are variadic and read according to the type: a curve name for EC, a size_t
  // bit count for RSA, nothing for Ed25519. The size_t{2048} is therefore needed, since a plain
  // int would be read as the wrong type.
  EVP_PKEY* key = std::string_view(type) == "EC"    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                  : std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(key, nullptr);
  const std::string path = (dir / name).string();
  FILE* f = std::fopen(path.c_str(), "w");
  // No cipher and no passphrase are passed, so the PEM is written unencrypted and can be loaded
  // without a prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen((path + ".pub").c_str(), "w");
  PEM_write_PUBKEY(f, key);
  std::fclose(f);
  EVP_PKEY_free(key);
  ::chmod(path.c_str(), 0600);
  return path;
}

}  // namespace

TEST(ProvenanceDsse, PreAuthEncodingOfTheDocumentedExample) {
  // The example the DSSE protocol document gives.
  EXPECT_EQ(preAuthEncoding("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  // Empty parts keep their length and both separators, which is why two spaces stand between the
  // zeros. The lengths fix where each part ends, so two different pairs of type and payload cannot
  // encode to the same bytes.
  EXPECT_EQ(preAuthEncoding("", ""), "DSSEv1 0  0 ");
  // Lengths are bytes, not characters.
  EXPECT_EQ(preAuthEncoding("t", "\xC3\xA9"), "DSSEv1 1 t 2 \xC3\xA9");
}

TEST(ProvenanceDsse, Base64AndEnvelopeRoundTrip) {
  // The lengths 0 to 4 cover every padding case: "f" needs two '=', "fo" one, "foo" none, and
  // "foob" starts a second group. The last string is given its length explicitly because its first
  // byte is NUL, which would otherwise end it.
  for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto decoded = base64Decode(base64Encode(text));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, text);
  }
  EXPECT_EQ(base64Encode("hello world"), "aGVsbG8gd29ybGQ=");
  // Refused in turn for a length that is not a multiple of four, a character outside the alphabet,
  // and a space inside the text.
  for (const char* bad : {"abc", "ab!=", "aGVs bG8="}) EXPECT_FALSE(base64Decode(bad)) << bad;

  const Envelope envelope{.payloadType = kPayloadType, .payload = "{}\n", .signatures = {{"SHA256:ab", "\x01\x02"}}};
  const std::string text = renderEnvelope(envelope);
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["payloadType"], "application/vnd.in-toto+json");
  // The payload is three bytes, 7B 7D 0A, so it encodes to four characters without padding.
  EXPECT_EQ(doc["payload"], "e30K");
  EXPECT_EQ(doc["signatures"][0]["keyid"], "SHA256:ab");
  auto parsed = parseEnvelope(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, "{}\n");
  EXPECT_EQ(parsed->signatures.at(0).sig, "\x01\x02");
  // One bad input per kind of failure: an array where an object belongs, missing fields, a payload
  // that is not base64, and text that is not JSON.
  for (const char* bad : {"[]", "{\"payload\": \"e30K\"}", "{\"payload\": \"%%\", \"payloadType\": \"x\", \"signatures\": []}", "nope"})
    EXPECT_FALSE(parseEnvelope(bad)) << bad;
}

TEST(ProvenanceStatement, EveryField) {
  // Each digest repeats a different letter, so one placed in the wrong field shows up at once. The
  // renderer passes them through as given: 'r' is not even a hex digit, yet it is expected back
  // unchanged.
  const ProvenanceInput input{.recipeName = "web",
                              .recipeFile = "web.yml",
                              .recipeSha256 = std::string(64, 'r'),
                              .baseImage = "127.0.0.1:5000/debian:trixie",
                              .baseDigest = "sha256:" + std::string(64, 'b'),
                              .packages = {{"login", "1:4.17-2", "amd64", std::string(64, 'd')},
                                           {"base-files", "13.8", "amd64", ""}},
                              .toolVersion = "1.2.3",
                              .sourceDateEpoch = 1700000000,
                              .privilege = "userns",
                              .subjects = {{"web.img", std::string(64, 'a')}, {"web.spdx.json", std::string(64, 'c')}}};
  const std::string text = renderStatement(input);
  // The same input must give the same bytes, because signatures and checksums cover the rendered
  // text and not its meaning.
  EXPECT_EQ(renderStatement(input), text);
  ASSERT_EQ(text.back(), '\n');
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["_type"], "https://in-toto.io/Statement/v1");
  EXPECT_EQ(doc["predicateType"], "https://slsa.dev/provenance/v1");
  EXPECT_EQ(doc["subject"], nlohmann::json::parse(R"([{"name": "web.img", "digest": {"sha256": ")" + std::string(64, 'a') +
                                                  R"("}}, {"name": "web.spdx.json", "digest": {"sha256": ")" +
                                                  std::string(64, 'c') + R"("}}])"));
  const auto& definition = doc["predicate"]["buildDefinition"];
  EXPECT_EQ(definition["buildType"], "urn:oakrune:build:v1");
  const auto& external = definition["externalParameters"];
  EXPECT_EQ(external["recipe"]["name"], "web");
  EXPECT_EQ(external["recipe"]["file"], "web.yml");
  EXPECT_EQ(external["recipe"]["digest"]["sha256"], std::string(64, 'r'));
  // Variables and variant stay in the statement when nothing sets them, as an empty object and a
  // null. The document is const, so indexing it cannot insert a null for a key that is absent.
  EXPECT_EQ(external["variables"], nlohmann::json::object());
  EXPECT_TRUE(external["variant"].is_null());
  EXPECT_EQ(external["sourceDateEpoch"], 1700000000);
  EXPECT_EQ(definition["internalParameters"]["privilege"], "userns");
  const auto& deps = definition["resolvedDependencies"];
  // The base image comes first and the packages follow in input order, so two packages make three
  // entries.
  ASSERT_EQ(deps.size(), 3u);
  EXPECT_EQ(deps[0]["name"], "127.0.0.1:5000/debian:trixie");
  EXPECT_EQ(deps[0]["digest"]["sha256"], std::string(64, 'b'));
  EXPECT_EQ(deps[0]["uri"], "pkg:oci/debian@sha256%3A" + std::string(64, 'b') +
                                "?repository_url=127.0.0.1:5000/debian&tag=trixie");
  EXPECT_EQ(deps[1]["uri"], "pkg:deb/debian/login@1:4.17-2?arch=amd64");
  EXPECT_EQ(deps[1]["digest"]["sha256"], std::string(64, 'd'));
  EXPECT_EQ(deps[1]["annotations"]["version"], "1:4.17-2");
  EXPECT_EQ(deps[1]["annotations"]["architecture"], "amd64");
  EXPECT_FALSE(deps[2].contains("digest"));  // apt kept no record of it
  EXPECT_EQ(doc["predicate"]["runDetails"]["builder"]["version"]["oakrune"], "1.2.3");

  auto unset = input;
  // An unset time drops its key altogether, unlike variant, so a reader can tell "not given" from
  // a time of 0.
  unset.sourceDateEpoch.reset();
  EXPECT_FALSE(nlohmann::json::parse(renderStatement(unset))["predicate"]["buildDefinition"]["externalParameters"].contains(
      "sourceDateEpoch"));
}

TEST(ProvenanceAptRecords, PackagesListsInAnyPieces) {
  // The first stanza has a continuation line that must not be read as a field. The second has a
  // digest too short for SHA-256 and is expected to be left out. The third uses CRLF line ends,
  // another field order and no closing blank line, so only finish() can complete it.
  const std::string text =
      "Package: login\nVersion: 1:4.17-2\nArchitecture: amd64\nDescription: x\n long text\nSHA256: " +
      std::string(64, '1') +
      "\n\nPackage: short\nVersion: 1\nArchitecture: all\nSHA256: abc\n\n"
      "Package: last\r\nArchitecture: all\r\nVersion: 2\r\nSHA256: " +
      std::string(64, '2');
  // Pieces of 1 and 7 bytes cut through field names, digests and line ends, so the scanner has to
  // carry unfinished lines from one feed to the next. The result may not depend on the cuts.
  for (size_t piece : {size_t{1}, size_t{7}, text.size()}) {
    PackagesScanner scanner;
    for (size_t at = 0; at < text.size(); at += piece) scanner.feed(std::string_view(text).substr(at, piece));
    const auto found = scanner.finish();
    EXPECT_EQ(found, (std::map<PackageKey, std::string>{{{"login", "1:4.17-2", "amd64"}, std::string(64, '1')},
                                                       {{"last", "2", "all"}, std::string(64, '2')}}))
        << "pieces of " << piece;
  }
}

TEST(ProvenanceSigning, KeysSignAndVerifyAndOthersAreRefused) {
  auto scratch = oak::base::TempDir::create("oak-prov-keys");
  ASSERT_TRUE(scratch);
  const fs::path dir = scratch->path();
  for (const char* type : {"ED25519", "EC"}) {
    const std::string path = makeKey(dir, std::string("k-") + type, type);
    auto key = SigningKey::load(path);
    ASSERT_TRUE(key) << key.error().message();
    auto pub = PublicKey::load(path + ".pub");
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(key->fingerprint(), pub->fingerprint());
    EXPECT_EQ(key->fingerprint().size(), 7u + 64u);
    auto sig = key->sign("payload");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pub->verify("payload", *sig)) << type;
    // A single changed letter, d to D, must be enough to refuse the signature.
    EXPECT_FALSE(pub->verify("payloaD", *sig)) << type;
    // The private key file serves as a public key too.
    auto fromPrivate = PublicKey::load(path);
    ASSERT_TRUE(fromPrivate);
    EXPECT_TRUE(fromPrivate->verify("payload", *sig));
  }
  const std::string rsa = makeKey(dir, "rsa", "RSA");
  // This file is a well-formed private key, so the refusal rests on the key's type, and the
  // message names that type and the accepted ones.
  auto refused = SigningKey::load(rsa);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "signing key " + rsa + ": a RSA key: use Ed25519 or ECDSA P-256");
  write(dir / "junk.pem", "not a key\n");
  EXPECT_EQ(SigningKey::load((dir / "junk.pem").string()).error().message(),
            "signing key " + (dir / "junk.pem").string() + ": not a PEM private key (or it is encrypted)");
  EXPECT_FALSE(SigningKey::load((dir / "missing.pem").string()));
  // Opening a FIFO for reading normally blocks until a writer appears. The loader must recognise
  // the file type without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(SigningKey::load((dir / "fifo").string()).error().message(),
            "signing key " + (dir / "fifo").string() + ": not a regular file");
}

TEST(ProvenanceVerify, SignedOutputsVerifyAndEachTamperingFailsItsOwnCheck) {
  auto scratch = oak::base::TempDir::create("oak-prov-verify");
  ASSERT_TRUE(scratch);
  const fs::path dir = scratch->path();
  const fs::path out = dir / "output";
  write(out / "web.img", std::string(4096, 'i'));
  // The SBOM carries the image's digest, so the image has to be written before this text is built.
  write(out / "web.spdx.json",
        R"({"packages": [{"SPDXID": "SPDXRef-Image", "packageFileName": "web.img", "checksums": [{"algorithm": "SHA256", )"
        R"("checksumValue": ")" + *oak::sbom::fileSha256((out / "web.img").string()) + "\"}]}]}");
  write(dir / "web.yml", "name: web\n");
  fs::create_directories(dir / "rootfs/var/lib/dpkg");
  // The dpkg status says what is installed but holds no package digest. That comes from the apt
  // list written next, matched by name, version and architecture, so all three must agree in both
  // files.
  write(dir / "rootfs/var/lib/dpkg/status",
        "Package: login\nStatus: install ok installed\nVersion: 1:4.17-2\nArchitecture: amd64\n");
  write(dir / "rootfs/var/lib/apt/lists/x_dists_trixie_main_binary-amd64_Packages",
        "Package: login\nVersion: 1:4.17-2\nArchitecture: amd64\nSHA256: " + std::string(64, '7') + "\n");
  const std::string keyPath = makeKey(dir, "signing.pem", "ED25519");
  const std::string otherKey = makeKey(dir, "other.pem", "ED25519");
  auto key = SigningKey::load(keyPath);
  ASSERT_TRUE(key);

  std::map<std::string, std::string> outputs;
  // Keyed by full path, with the digest of the file as it is now; changing an output after this
  // would leave a stale digest in the statement.
  for (const char* name : {"web.img", "web.spdx.json"}) outputs[(out / name).string()] = *oak::sbom::fileSha256((out / name).string());
  oak::base::Logger logger(oak::base::Level::Error);
  fs::create_directories(dir / "tmp");
  const oak::base::PrivilegedSeam seam;
  const oak::base::SandboxEnvironment sandbox;
  const oak::stage::TreeWriter tree(seam, (dir / "rootfs").string(), (dir / "tmp").string(), logger, sandbox);
  const BuildFacts facts{.recipeName = "web", .recipePath = (dir / "web.yml").string(), .baseImage = "debian:trixie",
                         .baseDigest = "", .sourceDateEpoch = 1, .privilege = "sudo", .outputDir = out.string()};
  auto written = writeProvenance(facts, tree, outputs, &*key, logger);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->files.size(), 4u);
  for (const char* name : {"web.provenance.json", "web.provenance.dsse.json", "web.sha256sums", "web.sha256sums.sig"})
    EXPECT_TRUE(fs::exists(out / name)) << name;
  const auto statement = nlohmann::json::parse(std::ifstream(out / "web.provenance.json"));
  // Index 1 is the login package, as index 0 is the base image even though its digest is empty
  // here. The value proves that the digest travelled from the apt list into the statement.
  EXPECT_EQ(statement["predicate"]["buildDefinition"]["resolvedDependencies"][1]["digest"]["sha256"], std::string(64, '7'));
  EXPECT_EQ(statement["predicate"]["buildDefinition"]["externalParameters"]["recipe"]["digest"]["sha256"],
            *oak::sbom::fileSha256((dir / "web.yml").string()));
  // The sums list the images, the SBOM and the provenance, and their signature verifies.
  std::ifstream sumsIn(out / "web.sha256sums");
  // The signature covers the exact bytes of the file. istreambuf_iterator reads them all, whereas
  // formatted extraction would skip whitespace.
  const std::string sums((std::istreambuf_iterator<char>(sumsIn)), {});
  EXPECT_NE(sums.find("  web.img\n"), std::string::npos);
  EXPECT_NE(sums.find("  web.provenance.json\n"), std::string::npos);
  std::ifstream sigIn(out / "web.sha256sums.sig", std::ios::binary);
  const std::string sig((std::istreambuf_iterator<char>(sigIn)), {});
  EXPECT_TRUE(PublicKey::load(keyPath + ".pub")->verify(sums, sig));

  // Returns the names of the failed checks in order. Comparing the whole list shows that a change
  // trips the intended check and also that no other check fails with it.
  auto failedChecks = [](const Verification& v) {
    std::vector<std::string> names;
    for (const auto& c : v.checks)
      if (!c.ok) names.push_back(c.name);
    return names;
  };
  // The empty provenance path makes verifyImage look beside the image, where it is expected to
  // pick the signed envelope and not the plain statement.
  const VerifyRequest good{.image = (out / "web.img").string(), .provenance = "", .key = keyPath + ".pub",
                           .sbom = (out / "web.spdx.json").string()};
  auto v = verifyImage(good);
  EXPECT_TRUE(v.ok()) << ::testing::PrintToString(failedChecks(v));
  EXPECT_EQ(v.provenancePath, (out / "web.provenance.dsse.json").string());

  auto other = good;
  // A valid key that did not sign this build. Only the signature check may fail, so the digest
  // checks must not depend on its outcome.
  other.key = otherKey + ".pub";
  EXPECT_EQ(failedChecks(verifyImage(other)), std::vector<std::string>{"signature"});

  // A flipped byte in a copy of the image.
  fs::create_directories(dir / "copy");
  fs::copy_file(out / "web.img", dir / "copy/web.img");
  { std::fstream f(dir / "copy/web.img", std::ios::in | std::ios::out | std::ios::binary); f.seekp(100); f.put('j'); }
  auto flipped = good;
  flipped.image = (dir / "copy/web.img").string();
  // The copy's directory has no envelope, so the original one is named explicitly. The copy keeps
  // its size, as byte 100 merely turns from 'i' to 'j', and only hashing the content can reveal
  // that.
  flipped.provenance = (out / "web.provenance.dsse.json").string();
  EXPECT_EQ(failedChecks(verifyImage(flipped)), std::vector<std::string>{"image digest"});

  // A changed byte in the statement inside the envelope.
  auto envelope = *parseEnvelope(std::string((std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(
                                                 out / "web.provenance.dsse.json"))), {}));
  // Turning "sudo" into "Sudo" leaves valid JSON and the same subject digests, so the signature
  // alone can notice. The search relies on the privilege set in the facts above: if that value
  // changes, this text must change too.
  envelope.payload[envelope.payload.find("sudo")] = 'S';
  write(dir / "changed.dsse.json", renderEnvelope(envelope));
  auto changed = good;
  changed.provenance = (dir / "changed.dsse.json").string();
  EXPECT_EQ(failedChecks(verifyImage(changed)), std::vector<std::string>{"signature"});

  auto missing = good;
  // This is the altered copy again, now with no provenance named and none beside it. The missing
  // provenance is the one failure listed: without a statement there is no digest to hold the image
  // against.
  missing.image = (dir / "copy/web.img").string();
  EXPECT_EQ(failedChecks(verifyImage(missing)), std::vector<std::string>{"provenance"});
}
