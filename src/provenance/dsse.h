#pragma once
// DSSE envelopes: a payload, its type, and signatures over the pre-authentication
// encoding of both.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::provenance {

// "DSSEv1" SP LEN(type) SP type SP LEN(body) SP body, lengths in decimal bytes.
std::string preAuthEncoding(std::string_view payloadType, std::string_view payload);

std::string base64Encode(std::string_view bytes);
// Standard base64 with padding (whitespace is not allowed); an error otherwise.
base::Result<std::string> base64Decode(std::string_view text);

struct Envelope {
  std::string payloadType;
  std::string payload;  // decoded
  struct Signature {
    std::string keyid;
    std::string sig;  // decoded
  };
  std::vector<Signature> signatures;
};

// {"payload": B64, "payloadType": T, "signatures": [{"keyid": K, "sig": B64}]}, sorted keys.
std::string renderEnvelope(const Envelope& envelope);
// The envelope of `text`; "not a DSSE envelope: ..." for anything else.
base::Result<Envelope> parseEnvelope(std::string_view text);

}  // namespace oak::provenance
