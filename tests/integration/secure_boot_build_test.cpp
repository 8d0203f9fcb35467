// `build` with Secure Boot signing through the real binary: every wrong setting (in the
// recipe, on the command line or in the environment) is one error before anything is
// pulled, and no byte of a key reaches the output.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fakehost.h"

using oak::testing::FakeHost;

// Drives the real binary through a table of bad signing settings and checks how each one is
// refused. Real key files are generated first, then each row writes its own recipe, adds its flags
// and environment, and runs `build --json` on the fake host. The JSON document must carry the
// exact error and failed step, the podman call record must stay empty, and neither output stream
// may contain key text.
TEST(SecureBootBuild, EveryWrongSettingFailsBeforeThePull) {
  FakeHost host;
  host.install({"podman", "bwrap"});
  const std::string keys = host.path("keys");
  // db.key and db.crt are a matching pair, while other.key is generated on its own, so pairing it
  // with db.crt must give a mismatch.
  ASSERT_EQ(std::system(("PATH=/usr/bin:/bin; set -e; mkdir -p '" + keys + "' && cd '" + keys +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout db.key -out db.crt -days 30 "
                         "-subj /CN=db 2>/dev/null && openssl genpkey -algorithm RSA -out other.key 2>/dev/null")
                            .c_str()),
            0);
  const std::string keyText = oak::testing::readText(keys + "/other.key");
  // Skips the PEM header line, which is no secret, and takes the 64 characters after it: one full
  // line of the key's base64 body.
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 64);
  // `secure` is pasted directly below `boot`, so it has to bring its own two-space indent to land
  // inside `output`; an empty string leaves the section out.
  auto recipe = [&](const std::string& boot, const std::string& secure) {
    return host.writeFile("r.yml", "name: signed\nbase-image: debian:trixie\nstages:\n  - type: org.millrace.debian.apt\n"
                                   "output:\n  formats: [raw]\n  boot: " + boot + "\n" + secure);
  };
  struct Case {
    std::string boot;
    std::string secure;  // the recipe's output.secure_boot lines
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string error;
    // "recipe" when validating the recipe alone finds the fault, "options" when it shows only with
    // flags and environment counted in.
    std::string step;
  };
  // The precedence rows name a good key in the source that must lose. In the last one the
  // environment's db.key would match db.crt, so an error about missing.key proves that the flag
  // won.
  const std::vector<Case> cases = {
      {"uefi", "  secure_boot:\n    key: keys/db.key\n    certificate: keys/db.crt\n", {}, {},
       "recipe validation failed: recipe has 1 problem:\n  output.secure_boot: needs output.boot: uki (it signs "
       "systemd-boot and the unified kernel images)",
       "recipe"},
      {"uefi", "", {"--secure-boot-key", keys + "/db.key"}, {},
       "--secure-boot-key: needs output.boot: uki (it signs systemd-boot and the unified kernel images)", "options"},
      {"uki", "  secure_boot: {}\n", {}, {},
       "output.secure_boot: no key (give output.secure_boot.key, --secure-boot-key or OAKRUNE_SECURE_BOOT_KEY)",
       "options"},
      {"uki", "  secure_boot:\n    key: keys/db.key\n", {}, {},
       "output.secure_boot: no certificate (give output.secure_boot.certificate, --secure-boot-certificate or "
       "OAKRUNE_SECURE_BOOT_CERTIFICATE)",
       "options"},
      // Relative to the recipe's directory.
      {"uki", "  secure_boot:\n    key: keys/other.key\n    certificate: keys/db.crt\n", {}, {},
       "secure boot key " + keys + "/other.key: does not match the certificate " + keys + "/db.crt", "options"},
      // The environment stands in for the recipe, the command line for both.
      {"uki", "  secure_boot:\n    key: keys/db.key\n    certificate: keys/db.crt\n", {},
       {{"OAKRUNE_SECURE_BOOT_KEY", keys + "/other.key"}},
       "secure boot key " + keys + "/other.key: does not match the certificate " + keys + "/db.crt", "options"},
      {"uki", "", {"--secure-boot-key", keys + "/missing.key", "--secure-boot-certificate", keys + "/db.crt"},
       {{"OAKRUNE_SECURE_BOOT_KEY", keys + "/db.key"}},
       "secure boot key " + keys + "/missing.key: no such file or directory", "options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"build", "--json", "--work-dir", host.workDir()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(recipe(c.boot, c.secure));
    const auto r = host.run(args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    // Parsing throws on stray text, so this also requires stdout to hold one JSON document and
    // nothing else.
    const auto doc = nlohmann::json::parse(r.out);
    // Compared whole, not searched for, so a second problem appended to the message would fail the
    // row.
    EXPECT_EQ(doc["error"], c.error);
    EXPECT_EQ(doc["failed_step"], c.step);
    EXPECT_TRUE(host.calls("podman").empty()) << host.callLog();
    EXPECT_EQ(r.out.find(keyLine), std::string::npos);
    EXPECT_EQ(r.err.find(keyLine), std::string::npos) << r.err;
  }
}
