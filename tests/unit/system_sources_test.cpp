// Rewriting of mirror addresses and source lines for an apt-cacher-ng proxy.
#include <gtest/gtest.h>

#include "system/sources.h"

using oak::system::convertToAptCacherNG;

namespace {

struct Case {
  const char* original;
  const char* cache;
  const char* expected;
};

}  // namespace

TEST(ConvertToAptCacherNG, RewritesAddressesAndSourceLines) {
  const Case cases[] = {
      // Bare addresses: https keeps its scheme inside the proxy path, http is dropped.
      {"https://mirror.example/debian", "http://127.0.0.1:3142", "http://127.0.0.1:3142/HTTPS///mirror.example/debian"},
      {"http://mirror.example/debian", "http://127.0.0.1:3142", "http://127.0.0.1:3142/mirror.example/debian"},
      // A proxy with a trailing slash is used as given.
      {"http://m.example/debian", "http://p:3142/", "http://p:3142//m.example/debian"},
      // Prefixes are case-sensitive.
      {"HTTPS://m.example/debian", "http://p:3142", "HTTPS://m.example/debian"},
      // Not http(s): unchanged.
      {"/srv/mirror/debian", "http://p:3142", "/srv/mirror/debian"},
      {"file:///srv/mirror", "http://p:3142", "file:///srv/mirror"},
      {"", "http://p:3142", ""},
      // deb lines: the second field is rewritten, fields joined by single blanks.
      {"deb https://m.example/debian trixie main", "http://p:3142", "deb http://p:3142/HTTPS///m.example/debian trixie main"},
      {"deb   http://m.example/debian\ttrixie  main contrib  ", "http://p:3142",
       "deb http://p:3142/m.example/debian trixie main contrib"},
      // A bracketed option list keeps the address as it is, but the white space is normalised.
      {"deb  [arch=amd64] https://m.example/debian trixie main", "http://p:3142",
       "deb [arch=amd64] https://m.example/debian trixie main"},
      // Only "deb " lines are touched.
      {"deb-src https://m.example/debian trixie main", "http://p:3142", "deb-src https://m.example/debian trixie main"},
      {"Deb https://m.example/debian trixie main", "http://p:3142", "Deb https://m.example/debian trixie main"},
      {"  deb https://m.example/debian trixie main", "http://p:3142", "  deb https://m.example/debian trixie main"},
      // Fewer than two fields: unchanged, white space included.
      {"deb ", "http://p:3142", "deb "},
      {"deb    ", "http://p:3142", "deb    "},
      // A second field that is no address is left, the line still normalised.
      {"deb  /srv/mirror trixie main", "http://p:3142", "deb /srv/mirror trixie main"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convertToAptCacherNG(c.original, c.cache), c.expected) << "input: \"" << c.original << "\"";
}
