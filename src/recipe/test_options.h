#pragma once
// The recipe's "tests" section: checks run in the booted image, each a shell command
// and what its exit status and output must be.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::recipe {

inline constexpr int kDefaultTestTimeout = 60;  // seconds

struct GuestTest {
  std::string name;
  std::string run;        // shell text, run by sh in the guest
  bool asRoot = false;    // `as: root`: through sudo; else as the login user
  int exitStatus = 0;     // expect.exit
  std::optional<std::string> output{};     // expect.output: an extended regular expression that must match
  std::optional<std::string> notOutput{};  // expect.not_output: one that must not
  int timeoutSeconds = kDefaultTestTimeout;
};

// Reads and checks the section (null: no tests). Errors name the test:
// `test 2 ("id"): invalid expect.output "(": ...`.
base::Result<std::vector<GuestTest>> readTests(const Value& section);

// Whether `pattern` (checked by readTests) matches somewhere in `text`.
bool outputMatches(const std::string& pattern, std::string_view text);

}  // namespace oak::recipe
