/*
 * Loads Ed25519 and P-256 keys from PEM files and signs or verifies byte strings with them through
 * OpenSSL. Both load functions go through readPem, which vets the file and the key type, and then
 * fingerprintOf, so a constructed key object holds a supported key and its fingerprint. sign and
 * verify pick the digest through the same digestFor, which keeps the two sides in agreement. Each
 * call makes its own context, so no signing state carries over between calls.
 */
#include "provenance/signing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/owners.h"

namespace oak::provenance {

// Defined here because the header only forward-declares the key type and does not include OpenSSL.
void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// An encrypted key is refused rather than prompted for.
int noPassphrase(char*, int, int, void*) { return -1; }

enum class Want { Private, Public };

// The key of a PEM file. The file is opened here (a FIFO or device is refused, and it
// must be small) and read by OpenSSL itself.
base::Result<PkeyPtr> readPem(const std::string& path, Want want, const char* what) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the file type can be
  // checked.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::wrap(base::systemError("open", path, errno), what));
  struct stat st{};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // afterwards.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::failf("{} {}: not a regular file", what, path);
  if (st.st_size > (64 << 10)) return base::failf("{} {}: too large for a PEM key", what, path);
  // BIO_NOCLOSE leaves the descriptor with fd, which closes it once; it also lets a second BIO be
  // put on it below.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_fd(fd.get(), BIO_NOCLOSE));
  if (!bio) return base::failf("{} {}: cannot read", what, path);
  EVP_PKEY* key = nullptr;
  if (want == Want::Public) {
    key = PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr);
    if (!key) {
      // A private key file gives its public half as well.
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::failf("{} {}: cannot read", what, path);
      std::unique_ptr<BIO, BioFree> again(BIO_new_fd(fd.get(), BIO_NOCLOSE));
      if (again) key = PEM_read_bio_PrivateKey(again.get(), nullptr, noPassphrase, nullptr);
    }
  } else {
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  }
  if (!key)
    return base::failf("{} {}: not a PEM {} key (or it is encrypted)", what, path,
                       want == Want::Public ? "public" : "private");
  // Ownership is taken before the type checks so that the error returns below free the key too.
  PkeyPtr owned(key);
  const int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_ED25519) return owned;
  if (type == EVP_PKEY_EC) {
    char group[64] = {};
    size_t length = 0;
    // "prime256v1" is OpenSSL's name for P-256. If the lookup fails, group is still all zeros and
    // prints as an empty name.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 && std::string_view(group) == "prime256v1")
      return owned;
    return base::failf("{} {}: an EC key on curve {}: only P-256 is supported", what, path, group);
  }
  return base::failf("{} {}: a {} key: use Ed25519 or ECDSA P-256", what, path, EVP_PKEY_get0_type_name(key));
}

base::Result<std::string> fingerprintOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it must be released with
  // OPENSSL_free. That happens before the hash result is tested, so a failed hash does not leak
  // it.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return base::fail("cannot encode the public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const int ok = EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return base::fail("cannot hash the public key");
  std::string out = "SHA256:";
  // Two hex digits per byte: the 32 bytes of a SHA-256 give 64 digits after the prefix.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Ed25519 hashes internally and OpenSSL requires a null digest for it; readPem admits only EC keys
// besides, and those use SHA-256.
const EVP_MD* digestFor(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256(); }

}  // namespace

base::Result<SigningKey> SigningKey::load(const std::string& path) {
  OAK_ASSIGN(auto key, readPem(path, Want::Private, "signing key"));
  OAK_ASSIGN(auto fingerprint, fingerprintOf(key.get()));
  return SigningKey(std::move(key), std::move(fingerprint));
}

base::Result<std::string> SigningKey::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key_.get()), nullptr, key_.get()) != 1)
    return base::fail("signing failed: no signing context");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t length = 0;
  // A null output buffer only asks for the maximum signature length. The second call signs and
  // stores the real length, which can be shorter for a DER-encoded ECDSA signature, hence the
  // final resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) return base::fail("signing failed");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) != 1)
    return base::fail("signing failed");
  signature.resize(length);
  return signature;
}

base::Result<PublicKey> PublicKey::load(const std::string& path) {
  OAK_ASSIGN(auto key, readPem(path, Want::Public, "public key"));
  OAK_ASSIGN(auto fingerprint, fingerprintOf(key.get()));
  return PublicKey(std::move(key), std::move(fingerprint));
}

bool PublicKey::verify(std::string_view data, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(key_.get()), nullptr, key_.get()) != 1) return false;
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace oak::provenance
