#pragma once
// Signing keys (PEM, Ed25519 or ECDSA P-256) through OpenSSL's EVP interface. A key's
// bytes stay inside OpenSSL: nothing here returns, logs or stores them.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace oak::provenance {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class SigningKey {
 public:
  // The private key of a PEM file; "signing key PATH: ..." when it cannot be read, is
  // encrypted, or is of another kind.
  static base::Result<SigningKey> load(const std::string& path);
  // Ed25519 signs the bytes themselves; ECDSA P-256 their SHA-256 (a DER signature).
  base::Result<std::string> sign(std::string_view data) const;
  // "SHA256:HEX" of the public key's DER SubjectPublicKeyInfo.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  SigningKey(PkeyPtr key, std::string fingerprint) : key_(std::move(key)), fingerprint_(std::move(fingerprint)) {}
  PkeyPtr key_;
  std::string fingerprint_;
};

class PublicKey {
 public:
  // A PEM public key, or the public half of a PEM private key.
  static base::Result<PublicKey> load(const std::string& path);
  bool verify(std::string_view data, std::string_view signature) const;
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  PublicKey(PkeyPtr key, std::string fingerprint) : key_(std::move(key)), fingerprint_(std::move(fingerprint)) {}
  PkeyPtr key_;
  std::string fingerprint_;
};

}  // namespace oak::provenance
