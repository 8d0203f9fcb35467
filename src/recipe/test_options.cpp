/*
 * Reads the tests section of a recipe into a list of guest tests, and decides whether a text
 * matches a test's pattern. Reading goes from readTests to readTest for an entry and readExpect
 * for its expectations; it stops at the first fault, to which readTests adds the test's number and
 * name. Patterns are kept as text after a trial compile, and outputMatches compiles them again
 * with the same syntax.
 */
#include "recipe/test_options.h"

#include <regex>
#include <set>

namespace oak::recipe {

namespace {

constexpr size_t kMaxName = 200;
// Typed on the serial console base64-encoded, with the sudo prefix and password: the
// line stays below the 4096 bytes a terminal in canonical mode takes.
constexpr size_t kMaxRun = 1536;
constexpr int kMaxTimeout = 3600;

// Extended syntax, as grep -E reads it: what authors write in a shell test.
std::regex compile(const std::string& pattern) { return std::regex(pattern, std::regex::extended); }

// Compares unsigned values so that UTF-8 bytes from 0x80 up pass; as signed char they would be
// negative and count as below 0x20. With newlines set, line feed and tab are let through, but
// carriage return is not.
bool hasControl(std::string_view text, bool newlines) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(newlines && (c == '\n' || c == '\t'))) || u == 0x7f) return true;
  }
  return false;
}

// The range is checked on the 64-bit value before the cast, so a huge number is refused rather
// than cut down to an int.
base::Result<int> wholeNumber(const Value& value, std::string_view key, int min, int max) {
  const std::int64_t* n = value.asInt();
  if (!n || *n < min || *n > max) return base::failf("{}: want a whole number from {} to {}, not {}", key, min, max,
                                                     formatValue(value));
  return static_cast<int>(*n);
}

base::Result<std::string> text(const Value& value, std::string_view key) {
  const std::string* s = value.asString();
  if (!s) return base::failf("{}: want a string, not {}", key, kindName(value));
  return *s;
}

base::Result<std::string> pattern(const Value& value, std::string_view key) {
  OAK_ASSIGN(std::string p, text(value, key));
  // The compiled result is dropped: this only makes a bad pattern fail while the recipe is read,
  // not when output is matched.
  try {
    (void)compile(p);
  } catch (const std::regex_error& e) {
    return base::failf("invalid {} \"{}\": {}", key, p, e.what());
  }
  return p;
}

base::Status readExpect(const Value& value, GuestTest& test) {
  const Map* expect = value.asMap();
  if (!expect) return base::failf("expect: want a mapping, not {}", kindName(value));
  // Keys left out keep the values the test started with.
  for (const auto& [key, v] : *expect) {
    if (key == "exit") {
      OAK_ASSIGN(test.exitStatus, wholeNumber(v, "expect.exit", 0, 255));
    } else if (key == "output") {
      OAK_ASSIGN(test.output, pattern(v, "expect.output"));
    } else if (key == "not_output") {
      OAK_ASSIGN(test.notOutput, pattern(v, "expect.not_output"));
    } else {
      return base::failf("unknown key expect.{} (want exit, output, not_output)", key);
    }
  }
  return {};
}

base::Result<GuestTest> readTest(const Value& value) {
  const Map* entry = value.asMap();
  if (!entry) return base::failf("want a mapping with name and run, not {}", kindName(value));
  GuestTest test;
  for (const auto& [key, v] : *entry) {
    if (key == "name") {
      OAK_ASSIGN(test.name, text(v, "name"));
    } else if (key == "run") {
      OAK_ASSIGN(test.run, text(v, "run"));
    } else if (key == "as") {
      OAK_ASSIGN(std::string as, text(v, "as"));
      if (as != "root") return base::failf("as: want root (the login user is the default), not \"{}\"", as);
      test.asRoot = true;
    } else if (key == "expect") {
      OAK_TRY(readExpect(v, test));
    } else if (key == "timeout") {
      OAK_ASSIGN(test.timeoutSeconds, wholeNumber(v, "timeout", 1, kMaxTimeout));
    } else {
      return base::failf("unknown key {} (want name, run, as, expect, timeout)", key);
    }
  }
  // Checked after the loop, since keys may come in any order or be left out.
  if (test.name.empty()) return base::fail("name is required");
  if (test.name.size() > kMaxName || hasControl(test.name, false))
    return base::failf("name: at most {} bytes on one line", kMaxName);
  if (test.run.find_first_not_of(" \t\n") == std::string::npos) return base::fail("run is required");
  if (test.run.size() > kMaxRun || hasControl(test.run, true))
    return base::failf("run: at most {} bytes, no control characters but newlines and tabs", kMaxRun);
  return test;
}

}  // namespace

base::Result<std::vector<GuestTest>> readTests(const Value& section) {
  std::vector<GuestTest> tests;
  // A null section means no tests and is not an error.
  if (section.isNull()) return tests;
  const List* list = section.asList();
  if (!list) return base::failf("tests: want a list of tests, not {}", kindName(section));
  std::set<std::string> names;
  for (size_t i = 0; i < list->size(); ++i) {
    auto test = readTest((*list)[i]);
    // The name comes from the raw entry because a failed test has no result to ask, and it is used
    // only if it is a string. A fault in the second entry then reads test 2 ("disk"), or just test
    // 2.
    const Map* entry = (*list)[i].asMap();
    const auto name = entry && entry->contains("name") ? entry->at("name").asString() : nullptr;
    const std::string which = name ? fmt::format("test {} (\"{}\")", i + 1, *name) : fmt::format("test {}", i + 1);
    if (!test) return base::failWrap(test.error(), which);
    if (!names.insert(test->name).second) return base::failf("{}: the name is used twice", which);
    tests.push_back(std::move(*test));
  }
  return tests;
}

// The pattern may match anywhere in the text unless it has anchors of its own.
bool outputMatches(const std::string& pattern, std::string_view text) {
  try {
    return std::regex_search(text.begin(), text.end(), compile(pattern));
  } catch (const std::regex_error&) {
    // A match too complex for the library (its stack) counts as no match.
    return false;
  }
}

}  // namespace oak::recipe
