/*
 * Checks a Secure Boot key and certificate pair up front and later builds the command that signs a
 * file with it. checkSigner loads the certificate, tests its dates, then loads the key and matches
 * the two, stopping at the first failure with a message that names the file. Its result carries
 * absolute paths and a fingerprint but no key bytes, and signCommand turns those paths into an
 * argument vector without running it.
 */
#include "boot/secure_boot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/owners.h"
#include "base/paths.h"

namespace oak::boot {

namespace {

// Lets unique_ptr free OpenSSL objects on every early return of checkSigner.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// An encrypted key is refused rather than prompted for: sbsign would prompt in the build.
int noPassphrase(char*, int, int, void*) { return -1; }

// A small regular file opened here (a FIFO or device is refused) and read by OpenSSL.
base::Result<base::Fd> openPem(const std::string& path, std::string_view what) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type and size are
  // then read from the open descriptor, so they describe the very file OpenSSL reads.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::failf("{} {}: {}", what, path, base::errnoText(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::failf("{} {}: not a regular file", what, path);
  // The limit is 65536 bytes: a file of exactly that size passes, one byte more is refused.
  if (st.st_size > (64 << 10)) return base::failf("{} {}: too large for a PEM file", what, path);
  return fd;
}

}  // namespace

base::Result<SecureBootSigner> checkSigner(const std::string& key, const std::string& certificate, std::time_t now) {
  constexpr std::string_view kKey = "secure boot key";
  constexpr std::string_view kCert = "secure boot certificate";
  SecureBootSigner signer{.key = base::absolutePath(key), .certificate = base::absolutePath(certificate)};

  OAK_ASSIGN(base::Fd certFd, openPem(signer.certificate, kCert));
  // BIO_NOCLOSE leaves the descriptor to certFd, which would otherwise be closed twice.
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_fd(certFd.get(), BIO_NOCLOSE));
  std::unique_ptr<X509, X509Free> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)
                                               : nullptr);
  if (!cert) return base::failf("{} {}: not a PEM certificate", kCert, signer.certificate);
  // X509_cmp_time also gives -1 for equal times, so a certificate whose end is exactly `now`
  // counts as expired, while one that starts exactly at `now` is accepted below.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &now) < 0)
    return base::failf("{} {}: expired", kCert, signer.certificate);
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &now) > 0)
    return base::failf("{} {}: not valid yet", kCert, signer.certificate);

  OAK_ASSIGN(base::Fd keyFd, openPem(signer.key, kKey));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_fd(keyFd.get(), BIO_NOCLOSE));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr)
                                                  : nullptr);
  if (!pkey) return base::failf("{} {}: not a PEM private key (or it is encrypted)", kKey, signer.key);
  // Authenticode signatures of UEFI are RSA: the firmware verifies nothing else.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
    return base::failf("{} {}: a {} key: UEFI Secure Boot needs RSA", kKey, signer.key,
                       EVP_PKEY_get0_type_name(pkey.get()));
  if (X509_check_private_key(cert.get(), pkey.get()) != 1)
    return base::failf("{} {}: does not match the certificate {}", kKey, signer.key, signer.certificate);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1)
    return base::failf("{} {}: cannot hash it", kCert, signer.certificate);
  // Two digits per byte keep leading zeros, 0x0a giving "0a", so SHA-256's 32 bytes make 64
  // characters.
  for (unsigned int i = 0; i < size; ++i) signer.fingerprint += fmt::format("{:02x}", digest[i]);
  return signer;
}

base::Command signCommand(const SecureBootSigner& signer, const std::string& input, const std::string& output,
                          std::optional<std::int64_t> epoch) {
  std::vector<std::string> args{"--key", signer.key, "--cert", signer.certificate, "--output", output, input};
  if (!epoch) return base::cmd("sbsign", std::move(args), base::Output::CaptureCombined);
  // An absolute time stands still under faketime ("@TIME" would run on from there, and
  // hashing a large image takes seconds); read as UTC.
  const std::time_t at = static_cast<std::time_t>(*epoch);
  // Epoch 1700000000 becomes "2023-11-14 22:13:20"; tm counts years from 1900 and months from 0,
  // hence the additions below.
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  // Put in front of sbsign's own arguments. env sets TZ because faketime reads the date in local
  // time.
  args.insert(args.begin(), {"TZ=UTC", "faketime", "-f", fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                                                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                                                       utc.tm_hour, utc.tm_min, utc.tm_sec),
                             "sbsign"});
  return base::cmd("env", std::move(args), base::Output::CaptureCombined);
}

}  // namespace oak::boot
