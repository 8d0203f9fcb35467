#pragma once
// The recipe's tests in a booted image: the console line each one is typed as, the
// verdict on what came back, and the JUnit XML report CI systems read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/test_options.h"
#include "vm/console_dialogue.h"

namespace oak::vm {

// The console line for `test`: its text travels base64-encoded (any quoting, several
// lines), runs under sh with the guest's `timeout`, and with sudo for `as: root` (fed
// `password`, unless the login user is root). Refused for a password sudo cannot take.
base::Result<std::string> guestTestLine(const recipe::GuestTest& test, std::string_view user, std::string_view password);

enum class TestStatus { Passed, Failed };

struct TestOutcome {
  std::string name;
  TestStatus status = TestStatus::Failed;
  double seconds = 0;
  std::optional<int> exitStatus;  // absent when the test never finished
  std::string output;             // all the guest printed, as the dialogue reports it
  std::string reason;             // why it failed; empty when it passed
};

// The verdict on one test from its console result; `result` null: it did not run
// (`why`: the boot's error).
TestOutcome judgeTest(const recipe::GuestTest& test, const CommandResult* result, double seconds, std::string_view why);

// A JUnit XML document: one <testsuite> named `suite` in <testsuites>, a <testcase>
// per test with its time, a <failure> (the reason, the output) for a failed one, and
// the output as <system-out>.
base::Result<std::string> junitReport(const std::string& suite, const std::vector<TestOutcome>& outcomes, double seconds,
                                      const std::string& timestamp);

// The last `lines` lines of `text`.
std::string lastLines(std::string_view text, size_t lines);

}  // namespace oak::vm
