// The network stage's pure checks at their edges: label and name lengths, address
// forms inet_pton refuses, prefix bounds, and key lines whose data does not match.
#include <gtest/gtest.h>

#include "system/network_options.h"

using namespace oak::recipe;
using namespace oak::system;

namespace {

// The text is a std::string and not a char pointer, so that a case can contain a NUL byte.
struct Case {
  std::string text;
  bool ok;
};

TEST(NetworkChecks, HostNames) {
  // Two limits apply separately. 63 letters plus ".b" has labels that fit but is too long as a
  // whole, while 64 letters in one label break the label limit. A leading digit is fine; an empty
  // label, a trailing hyphen, an underscore or a non-ASCII letter is not.
  const Case cases[] = {
      {"oak-server", true}, {"a", true}, {"9lives.example.org", true}, {std::string(63, 'a'), true},
      {std::string(63, 'a') + ".b", false},  // 65 characters
      {std::string(64, 'a'), false},         // one label of 64
      {"", false}, {"oak.", false}, {".oak", false}, {"oak-", false}, {"o k", false}, {"oak\n", false},
      {"ök", false}, {"oak_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkHostName(c.text).has_value(), c.ok) << "[" << c.text << "]";
}

TEST(NetworkChecks, Addresses) {
  // The last case passes its length, 11, because a plain literal would end at the NUL and read as
  // the valid 192.0.2.1. The check has to look at the whole string, not just at the part a C
  // function sees.
  const Case plain[] = {{"192.0.2.1", true}, {"2001:db8::1", true}, {"::1", true}, {"::ffff:192.0.2.1", true},
                        {"192.0.2.01", false}, {"192.0.2", false}, {"192.0.2.1/24", false}, {"fe80::1%eth0", false},
                        {"", false}, {std::string("192.0.2.1\0x", 11), false}};
  for (const auto& c : plain) EXPECT_EQ(checkIpAddress(c.text).has_value(), c.ok) << "[" << c.text << "]";
  // The upper bound follows the address family, 32 or 128, and both bounds themselves are
  // accepted. A prefix of 0 is refused, and so is anything but digits after the single slash.
  const Case prefixed[] = {{"192.0.2.10/24", true}, {"192.0.2.10/32", true}, {"2001:db8::10/128", true},
                           {"192.0.2.10/0", false}, {"192.0.2.10/33", false}, {"2001:db8::10/129", false},
                           {"192.0.2.10/", false}, {"192.0.2.10/2a", false}, {"192.0.2.10/-1", false},
                           {"192.0.2.10/24/24", false}, {"/24", false}};
  for (const auto& c : prefixed) EXPECT_EQ(checkIpAddressWithPrefix(c.text).has_value(), c.ok) << "[" << c.text << "]";
}

// The data of an OpenSSH key begins with its own type name, which must agree with the word before
// it. A line must start with that word: data alone, or options such as from= in front, are
// refused, while a trailing comment may contain spaces.
TEST(NetworkChecks, PublicKeyLines) {
  const Case cases[] = {
      {"ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHBX7c8y5LXTcMS4wDo16BaUDTO9SS7zmig6hU3wc27tKWPGGG0FOO42y7YJ4LjDAZFjGt2Ym3S+v7i6aYWwJQ0=", true},
      {"ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHBX7c8y5LXTcMS4wDo16BaUDTO9SS7zmig6hU3wc27tKWPGGG0FOO42y7YJ4LjDAZFjGt2Ym3S+v7i6aYWwJQ0= comment with spaces", true},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true},
      {"sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAAAABHNzaDo=", true},
      {"ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY=", false},  // data of a nistp256 key
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", false},                      // type only, cut where the key begins
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE", false},                       // not a multiple of four
      {"ssh-ed25519 AAAAC3Nz=C1lZDI1NTE5", false},                      // padding inside
      {"AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"from=\"10.0.0.1\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"ssh-ed25519 AAAA\rAAAA", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSshPublicKey(c.text).has_value(), c.ok) << "[" << c.text << "]";
}

TEST(NetworkChecks, OptionsDefaultToDhcpAndStaticTurnsItOff) {
  // With no options at all the result is DHCP and no host name, not an error.
  auto o = readNetworkOptions({});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->dhcp);
  EXPECT_FALSE(o->hostname);
  o = readNetworkOptions({{"static", Map{{"address", "192.0.2.10/24"}}}, {"dhcp", false}});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_FALSE(o->dhcp);
  ASSERT_TRUE(o->staticNetwork);
  // A static section without an interface is accepted and leaves the name empty for the caller to
  // see.
  EXPECT_EQ(o->staticNetwork->interface, "");
  // Keys inside static are checked too. A misspelt or foreign key is an error that lists the known
  // ones, so it cannot be silently dropped.
  auto bad = readNetworkOptions({{"static", Map{{"address", "192.0.2.10/24"}, {"mask", "255.255.255.0"}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "static: unknown option \"mask\" (known: interface, address, gateway, dns)");
}

}  // namespace
