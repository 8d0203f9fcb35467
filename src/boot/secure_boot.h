#pragma once
// The key and certificate that sign systemd-boot and the unified kernel images for
// Secure Boot. The key stays a path: sbsign reads it, and nothing here returns, logs
// or stores its bytes (OpenSSL reads it once to check it belongs to the certificate).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/runner.h"

namespace oak::boot {

struct SecureBootSigner {
  std::string key;          // absolute path of the PEM private key (RSA, unencrypted)
  std::string certificate;  // absolute path of its PEM certificate
  std::string fingerprint{};  // hex SHA-256 of the certificate's DER encoding
};

// Checks the pair as the firmware will need it, before any work: both files readable,
// the key not encrypted, the key the certificate's, the certificate not expired at
// `now`. "secure boot key PATH: ..." / "secure boot certificate PATH: ..." otherwise.
base::Result<SecureBootSigner> checkSigner(const std::string& key, const std::string& certificate,
                                           std::time_t now = std::time(nullptr));

// sbsign's vector: `input` signed into `output` (both on the host). The key is named by
// path only, so the runner's log of the vector holds no byte of it. sbsign dates its
// signature by the clock and reads no SOURCE_DATE_EPOCH: with `epoch` it runs under
// faketime, stopped at that second, so a rebuild signs the same bytes.
base::Command signCommand(const SecureBootSigner& signer, const std::string& input, const std::string& output,
                          std::optional<std::int64_t> epoch = std::nullopt);

}  // namespace oak::boot
