/*
 * Derives identities by hashing a seed text together with a purpose string and formatting the
 * leading bytes of the digest. seedFor builds the text, seedOfRun does so only when the run has an
 * epoch, and the derived values and the password salt all go through digest. Nothing is stored
 * between calls, so the same seed and purpose repeat the same value, and two identities of one
 * build need different purposes. Changing the seed's fields or their order changes every derived
 * value.
 */
#include "repro/ids.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/scope_guard.h"
#include "base/source_date.h"

namespace oak::repro {

namespace {

// SHA-256 of the seed and the purpose, kept apart by a NUL so ("ab","c") != ("a","bc").
std::array<unsigned char, 32> digest(const Seed& seed, std::string_view purpose) {
  std::array<unsigned char, 32> out{};
  std::string data = seed.text;
  data += '\0';
  data += purpose;
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

// Length-prefixed fields, so no field's text can pass for a boundary.
void field(std::string& out, std::string_view text) { out += fmt::format("{}:{};", text.size(), text); }

}  // namespace

Seed seedFor(const recipe::Recipe& recipe, std::int64_t epoch) {
  Seed seed;
  seed.epoch = epoch;
  // Name "web", base "x", no version and epoch 0 give "3:web;1:x;0:;1:0;".
  field(seed.text, recipe.name);
  field(seed.text, recipe.baseImage);
  field(seed.text, recipe.imageVersion);
  field(seed.text, std::to_string(epoch));
  return seed;
}

base::Result<std::optional<Seed>> seedOfRun(const recipe::Recipe& recipe, const base::RunHost& host) {
  OAK_ASSIGN(const auto epoch, host.epoch());
  // An unset epoch is a success that holds no seed, not an error.
  if (!epoch) return std::optional<Seed>();
  return std::optional<Seed>(seedFor(recipe, *epoch));
}

std::string derivedUuid(const Seed& seed, std::string_view purpose) {
  auto b = digest(seed, purpose);
  // Sets the version nibble to 4 and, below, the variant bits to binary 10: 0xff becomes 0x4f here
  // and 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string derivedVolumeId(const Seed& seed, std::string_view purpose) {
  const auto b = digest(seed, purpose);
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}", b[0], b[1], b[2], b[3]);
}

std::string derivedSalt(const Seed& seed, std::string_view purpose) {
  static constexpr std::string_view kAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const auto b = digest(seed, purpose);
  std::string out;
  // The alphabet has 64 characters, so the mask stays in range and favours none: 0x41 & 63 is 1,
  // which gives '/'.
  for (size_t i = 0; i < 16; ++i) out += kAlphabet[b[i] & 63];
  return out;
}

base::Result<std::string> passwordHash(std::string_view password, const Seed& seed, std::string_view user) {
  // The user is part of the purpose, so two users with the same password get different salts.
  const auto bytes = digest(seed, fmt::format("password:{}", user));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 selects the method's default cost.
  if (::crypt_gensalt_rn("$y$", 0, reinterpret_cast<const char*>(bytes.data()), 16, setting, sizeof setting) == nullptr)
    return base::fail("failed to make a password salt");
  // The data block is large; on the heap, and wiped with the password's traces on
  // every way out, a failed hash included.
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in a NUL, which crypt_r needs.
  std::string text(password);
  // Declared after both buffers, so it runs before they are freed.
  const base::ScopeGuard wipe([&] {
    ::explicit_bzero(data.get(), sizeof(crypt_data));
    ::explicit_bzero(text.data(), text.size());
  });
  const char* hashed = ::crypt_r(text.c_str(), setting, data.get());
  // libcrypt may report failure as a string starting with '*' instead of null.
  if (hashed == nullptr || hashed[0] == '*') return base::fail("failed to hash the password");
  // `hashed` points into the data block; the copy is made before the guard wipes it.
  return std::string(hashed);
}

}  // namespace oak::repro
