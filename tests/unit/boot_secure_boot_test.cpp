// The Secure Boot pair is checked before any work, with keys made by openssl for each
// case; and sbsign is handed the key by path, under faketime when the build has an epoch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/strings.h"
#include "base/temp_dir.h"
#include "boot/secure_boot.h"

namespace {

// Runs the signer check on real keys and compares its whole error texts. A fresh directory is
// filled by the openssl tool before each test of the fixture; the failing cases pair its files by
// name and pass a time of their own, and the good pair's fingerprint is held against the one
// openssl prints. The signing command is tested without the fixture, since it is only built there
// and never run, so its paths need not exist.
class SecureBootPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = oak::base::TempDir::create("oak-secure-boot-test");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
    // A pair valid for 30 days from now (the cases move "now" past either end), another
    // RSA key, an Ed25519 key, the pair's key encrypted, and a file that is no PEM.
    const std::string d = dir_->path();
    // With set -e the first openssl command that fails ends the script with an error, which the
    // assertion on its exit status below reports; their own messages are discarded.
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout db.key -out db.crt -days 30 -subj /CN=db 2>/dev/null; "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null; "
        "openssl genpkey -algorithm ed25519 -out ed.key 2>/dev/null; "
        "openssl pkey -in db.key -aes256 -passout pass:x -out locked.key 2>/dev/null; "
        "echo not a pem > junk.pem";
    ASSERT_EQ(std::system(("PATH=/usr/bin:/bin; " + script).c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_->path() + "/" + name; }
  // Optional because the directory is made in SetUp, where a failure can be reported, and not when
  // the fixture is constructed.
  std::optional<oak::base::TempDir> dir_;
};

TEST_F(SecureBootPair, EveryWrongPairIsOneLineNamingTheFile) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* key;
    const char* cert;
    std::time_t at;
    std::string error;
  };
  // The ed.key row would not match the certificate either, yet the key's type is what must be
  // reported. The last two rows use the good pair and move the clock: the certificate lasts 30
  // days, so 60 days ahead it has expired, and a day back it has not begun.
  const Case cases[] = {
      {"other.key", "db.crt", now, "secure boot key " + path("other.key") + ": does not match the certificate " + path("db.crt")},
      {"locked.key", "db.crt", now, "secure boot key " + path("locked.key") + ": not a PEM private key (or it is encrypted)"},
      {"junk.pem", "db.crt", now, "secure boot key " + path("junk.pem") + ": not a PEM private key (or it is encrypted)"},
      {"ed.key", "db.crt", now, "secure boot key " + path("ed.key") + ": a ED25519 key: UEFI Secure Boot needs RSA"},
      {"missing.key", "db.crt", now, "secure boot key " + path("missing.key") + ": no such file or directory"},
      {"db.key", "junk.pem", now, "secure boot certificate " + path("junk.pem") + ": not a PEM certificate"},
      {"db.key", "db.crt", now + 60 * 86400, "secure boot certificate " + path("db.crt") + ": expired"},
      {"db.key", "db.crt", now - 86400, "secure boot certificate " + path("db.crt") + ": not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto checked = oak::boot::checkSigner(path(c.key), path(c.cert), c.at);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

TEST_F(SecureBootPair, AGoodPairGivesTheCertificatesFingerprintAndAbsolutePaths) {
  auto checked = oak::boot::checkSigner(path("db.key"), path("db.crt"));
  ASSERT_TRUE(checked) << checked.error().message();
  FILE* pipe = ::popen(("PATH=/usr/bin:/bin openssl x509 -in '" + path("db.crt") + "' -noout -fingerprint -sha256").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  const size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  // openssl prints a label, an equals sign and the digest in capitals with colons. What follows
  // the sign is kept, without colons and in lower case: "AB:CD" becomes "abcd".
  std::string expected = oak::base::trimSpace(std::string(buffer, got));
  expected = expected.substr(expected.find('=') + 1);
  std::erase(expected, ':');
  // The inner cast is needed because tolower is undefined for negative char values.
  for (auto& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(checked->fingerprint, expected);
  EXPECT_EQ(checked->key, path("db.key"));
  EXPECT_EQ(checked->certificate, path("db.crt"));
}

TEST(SecureBootSign, TheKeyGoesByPathAndAnEpochStopsTheClock) {
  const oak::boot::SecureBootSigner signer{.key = "/k/db.key", .certificate = "/k/db.crt", .fingerprint = "ab"};
  // Joining with spaces hides where one argument ends, so these comparisons cover the words and
  // their order, not how the date is split.
  auto line = [](const oak::base::Command& c) { return c.program + " " + oak::base::join(c.args, " "); };
  EXPECT_EQ(line(oak::boot::signCommand(signer, "/s/in.efi", "/s/out.efi")),
            "sbsign --key /k/db.key --cert /k/db.crt --output /s/out.efi /s/in.efi");
  // 1700000000 seconds after the epoch is 22:13:20 on 14 November 2023 in UTC. faketime reads its
  // date in the local zone, so without TZ=UTC the signing time would depend on the host.
  EXPECT_EQ(line(oak::boot::signCommand(signer, "/s/in.efi", "/s/out.efi", 1700000000)),
            "env TZ=UTC faketime -f 2023-11-14 22:13:20 sbsign --key /k/db.key --cert /k/db.crt --output /s/out.efi "
            "/s/in.efi");
}

}  // namespace
