/*
 * Converts a DSSE envelope between its JSON text and a struct holding raw bytes, and builds the
 * byte string that a signature covers. Base64 exists only in the JSON: renderEnvelope encodes on
 * the way out and parseEnvelope decodes on the way in, so preAuthEncoding is to be given the
 * decoded payload. No signature is checked here; a parsed envelope is merely well formed.
 */
#include "provenance/dsse.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace oak::provenance {

// Each length precedes its text, so shifting bytes between type and payload changes the result.
// Type "t" with payload "hi" gives "DSSEv1 1 t 2 hi".
std::string preAuthEncoding(std::string_view payloadType, std::string_view payload) {
  return fmt::format("DSSEv1 {} {} {} {}", payloadType.size(), payloadType, payload.size(), payload);
}

std::string base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, plus one byte for the NUL that
  // EVP_EncodeBlock writes. For 4 bytes that is 4 * 2 + 1 = 9; the returned count of 8 then cuts
  // the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail("invalid base64: length is not a multiple of 4");
  // EVP_DecodeBlock tolerates whitespace around the text, so the strict alphabet has to be
  // enforced before the call.
  for (const char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return base::fail("invalid base64 character");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return base::fail("invalid base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  // "TQ==" comes back as 3 bytes; its two trailing '=' take size down to 1, the real length.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

std::string renderEnvelope(const Envelope& envelope) {
  nlohmann::json signatures = nlohmann::json::array();
  for (const auto& s : envelope.signatures) signatures.push_back({{"keyid", s.keyid}, {"sig", base64Encode(s.sig)}});
  const nlohmann::json doc = {{"payload", base64Encode(envelope.payload)},
                              {"payloadType", envelope.payloadType},
                              {"signatures", std::move(signatures)}};
  return doc.dump(2) + "\n";
}

base::Result<Envelope> parseEnvelope(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::failf("not a DSSE envelope: {}", e.what());
  }
  if (!doc.is_object() || !doc.contains("payload") || !doc["payload"].is_string() || !doc.contains("payloadType") ||
      !doc["payloadType"].is_string() || !doc.contains("signatures") || !doc["signatures"].is_array())
    return base::fail("not a DSSE envelope: payload, payloadType or signatures missing");
  Envelope envelope;
  envelope.payloadType = doc["payloadType"].get<std::string>();
  auto payload = base64Decode(doc["payload"].get<std::string>());
  if (!payload) return base::failWrap(payload.error(), "not a DSSE envelope: payload");
  envelope.payload = std::move(*payload);
  for (const auto& s : doc["signatures"]) {
    if (!s.is_object() || !s.contains("sig") || !s["sig"].is_string())
      return base::fail("not a DSSE envelope: a signature without sig");
    auto sig = base64Decode(s["sig"].get<std::string>());
    if (!sig) return base::failWrap(sig.error(), "not a DSSE envelope: sig");
    // A keyid that is missing or not a string becomes empty instead of failing the parse; only sig
    // is required.
    envelope.signatures.push_back(
        {s.contains("keyid") && s["keyid"].is_string() ? s["keyid"].get<std::string>() : std::string(), std::move(*sig)});
  }
  return envelope;
}

}  // namespace oak::provenance
