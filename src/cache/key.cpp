#include "cache/key.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace oak::cache {

namespace {

using nlohmann::json;

json toJson(const recipe::Value& value) {
  if (value.isNull()) return nullptr;
  if (auto s = value.asString()) return *s;
  if (auto b = value.asBool()) return *b;
  if (auto i = value.asInt()) return *i;
  if (auto d = value.asFloat()) return *d;
  if (auto l = value.asList()) {
    json out = json::array();
    for (const auto& item : *l) out.push_back(toJson(item));
    return out;
  }
  json out = json::object();
  for (const auto& [k, v] : *value.asMap()) out[k] = toJson(v);
  // A map whose YAML keys were not all strings reads differently to the stages
  // than the same texts as string keys: keep the two apart.
  if (!value.stringKeys) return json{{"non-string-keys", out}};
  return out;
}

}  // namespace

// Points at the one version constant once the tool has one; until then the
// literal the version command prints.
std::string_view toolVersion() { return "0.1.0"; }

std::string canonicalValue(const recipe::Value& value) {
  // nlohmann's objects keep keys sorted; ensure_ascii keeps the text byte-stable
  // whatever the locale, and invalid UTF-8 is replaced rather than thrown.
  return toJson(value).dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string canonicalText(const KeyInputs& inputs, const std::vector<recipe::Stage>& stages, size_t count) {
  json doc = {{"base_digest", inputs.baseDigest},
              {"tool_version", inputs.toolVersion},
              {"default_mirror", inputs.defaultMirror},
              {"stages", json::array()}};
  // Only when set, so the keys of builds without it stay as they were.
  if (!inputs.sourceDateEpoch.empty()) doc["source_date_epoch"] = inputs.sourceDateEpoch;
  // Likewise: amd64 trees keep the keys they always had.
  if (!inputs.architecture.empty()) doc["architecture"] = inputs.architecture;
  for (size_t i = 0; i < count && i < stages.size(); ++i)
    doc["stages"].push_back({{"type", stages[i].type}, {"options", toJson(recipe::Value(stages[i].options))}});
  return doc.dump(-1, ' ', true, json::error_handler_t::replace);
}

base::Result<std::string> sha256Hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return base::fail("failed to compute SHA-256");
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

base::Result<std::vector<std::string>> prefixKeys(const KeyInputs& inputs, const std::vector<recipe::Stage>& stages) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < stages.size(); ++i) {
    OAK_ASSIGN(std::string key, sha256Hex(canonicalText(inputs, stages, i + 1)));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace oak::cache
