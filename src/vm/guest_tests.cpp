/*
 * Turns a recipe's test into one console line, judges what came back, and writes the verdicts as
 * JUnit XML. guestTestLine builds the line to type; the CommandResult it leads to goes to
 * judgeTest, whose TestOutcome values junitReport then serialises through libxml2's text writer.
 * Guest output is kept as it came until the report, where xmlSafe replaces what XML cannot hold.
 * The functions share no state.
 */
#include "vm/guest_tests.h"

#include <libxml/xmlwriter.h>
#include <openssl/evp.h>

#include <deque>
#include <memory>

#include "base/strings.h"

namespace oak::vm {

namespace {

// Only the end of a long output is matched: std::regex recurses per character.
constexpr size_t kMatchedTail = 64 * 1024;

std::string base64(std::string_view data) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 5
  // bytes need 4 * 2 + 1 = 9. The returned count, 8, leaves the NUL out, so the resize drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Guest output may hold bytes no XML document can: invalid UTF-8 and the C0 controls
// but tab and line ends each become U+FFFD.
std::string xmlSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = base::decodeUtf8(text, i);
    const bool control = c.length == 1 && c.codePoint < 0x20 && c.codePoint != '\t' && c.codePoint != '\n' &&
                         c.codePoint != '\r';
    if (c.length == 0 || control || c.codePoint == 0xFFFE || c.codePoint == 0xFFFF) {
      out += "\xEF\xBF\xBD";
      // A length of 0 marks bytes that do not decode; stepping over one byte keeps the loop moving
      // and lets decoding resume at the next.
      i += c.length == 0 ? 1 : c.length;
    } else {
      out.append(text, i, c.length);
      i += c.length;
    }
  }
  return out;
}

// A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

base::Result<std::string> guestTestLine(const recipe::GuestTest& test, std::string_view user, std::string_view password) {
  // Base64 has no quotes, spaces or line ends, so the script needs no escaping: "id" with a limit
  // of 30 gives timeout -k 5 30 sh -c "$(echo aWQ= | base64 -d)". The outer double quotes keep the
  // decoded script one argument, and -k 5 kills a command still running 5 seconds after the first
  // signal.
  const std::string body = fmt::format("timeout -k 5 {} sh -c \"$(echo {} | base64 -d)\"", test.timeoutSeconds,
                                       base64(test.run));
  if (!test.asRoot || user == "root") return body;
  // Only the sudo form carries the password, so other tests skip this check. The cast keeps bytes
  // from 0x80 up, negative where char is signed, from counting as controls.
  for (char c : password)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::fail("the password has a control character: sudo cannot be given it on the console");
  // sudo reads the password from the pipe; the console masks it in all it reports.
  return fmt::format("printf '%s\\n' {} | sudo -S -p '' {}", singleQuoted(password), body);
}

// The outcome starts as Failed and only the last branch makes it Passed. The exit status is judged
// before the output, so the reason names the first mismatch. A test that itself expects 124 or 137
// is not called timed out on that status.
TestOutcome judgeTest(const recipe::GuestTest& test, const CommandResult* result, double seconds, std::string_view why) {
  TestOutcome outcome;
  outcome.name = test.name;
  outcome.seconds = seconds;
  if (!result) {
    outcome.reason = why.empty() ? std::string("did not run") : fmt::format("did not run: {}", why);
    return outcome;
  }
  outcome.exitStatus = result->exitStatus;
  outcome.output = result->output;
  // A view into outcome.output, which must not change while it is in use. For 100 KiB of output it
  // starts at 36 KiB.
  const std::string_view tail = std::string_view(outcome.output).substr(
      outcome.output.size() > kMatchedTail ? outcome.output.size() - kMatchedTail : 0);
  // timeout(1) says 124 for a command it ended (137 when it had to kill it).
  if ((result->exitStatus == 124 || result->exitStatus == 137) && test.exitStatus != result->exitStatus)
    outcome.reason = fmt::format("timed out after {} s", test.timeoutSeconds);
  else if (result->exitStatus != test.exitStatus)
    outcome.reason = fmt::format("exit status {}, expected {}", result->exitStatus, test.exitStatus);
  else if (test.output && !recipe::outputMatches(*test.output, tail))
    outcome.reason = fmt::format("output does not match \"{}\"", *test.output);
  else if (test.notOutput && recipe::outputMatches(*test.notOutput, tail))
    outcome.reason = fmt::format("output matches \"{}\"", *test.notOutput);
  else
    outcome.status = TestStatus::Passed;
  return outcome;
}

// Walks back one line end per requested line, then starts just after the last one found: two lines
// of "a\nb\nc" give "b\nc". With too few line ends the whole text is returned.
std::string lastLines(std::string_view text, size_t lines) {
  size_t pos = text.size();
  for (size_t n = 0; n < lines && pos > 0; ++n) {
    const size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return std::string(text);
    pos = nl;
  }
  return std::string(pos < text.size() && text[pos] == '\n' ? text.substr(pos + 1) : text.substr(pos));
}

base::Result<std::string> junitReport(const std::string& suite, const std::vector<TestOutcome>& outcomes, double seconds,
                                      const std::string& timestamp) {
  // Declared before the writer, so on every return the writer, which still flushes into it, is
  // freed first.
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
  if (!buffer) return base::fail("write the JUnit report: out of memory");
  std::unique_ptr<xmlTextWriter, decltype(&xmlFreeTextWriter)> writer(xmlNewTextWriterMemory(buffer.get(), 0),
                                                                     &xmlFreeTextWriter);
  if (!writer) return base::fail("write the JUnit report: out of memory");
  size_t failures = 0;
  for (const auto& o : outcomes) failures += o.status == TestStatus::Failed;
  // Every text is made safe first; the writer escapes markup and keeps the bytes.
  std::deque<std::string> texts;  // stays in place as it grows
  // One writer call may take several of these pointers, so adding a string must not move the
  // earlier ones.
  auto x = [&texts](const std::string& s) {
    texts.push_back(xmlSafe(s));
    return reinterpret_cast<const xmlChar*>(texts.back().c_str());
  };
  xmlTextWriter* w = writer.get();
  bool ok = true;
  // Remembers the first failure; the calls after it still run, and the result is tested once at
  // the end.
  auto check = [&ok](int rc) { ok = ok && rc >= 0; };
  auto attribute = [&](const char* name, const std::string& value) {
    check(xmlTextWriterWriteAttribute(w, x(name), x(value)));
  };
  const std::string count = std::to_string(outcomes.size()), failed = std::to_string(failures);
  const std::string time = fmt::format("{:.3f}", seconds);
  check(xmlTextWriterSetIndent(w, 1));
  check(xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr));
  check(xmlTextWriterStartElement(w, x("testsuites")));
  attribute("name", suite);
  attribute("tests", count);
  attribute("failures", failed);
  // A test that did not run has the status Failed too, so it counts as a failure and not as an
  // error.
  attribute("errors", "0");
  attribute("time", time);
  check(xmlTextWriterStartElement(w, x("testsuite")));
  attribute("name", suite);
  attribute("tests", count);
  attribute("failures", failed);
  attribute("errors", "0");
  attribute("skipped", "0");
  attribute("time", time);
  attribute("timestamp", timestamp);
  for (const auto& o : outcomes) {
    check(xmlTextWriterStartElement(w, x("testcase")));
    attribute("name", o.name);
    attribute("classname", suite);
    attribute("time", fmt::format("{:.3f}", o.seconds));
    if (o.status == TestStatus::Failed) {
      check(xmlTextWriterStartElement(w, x("failure")));
      // Attributes must come before the element's text, which closes the start tag.
      attribute("message", o.reason);
      attribute("type", "failure");
      check(xmlTextWriterWriteString(w, x(lastLines(o.output, 50))));
      check(xmlTextWriterEndElement(w));
    }
    if (!o.output.empty()) check(xmlTextWriterWriteElement(w, x("system-out"), x(o.output)));
    check(xmlTextWriterEndElement(w));
  }
  // Also closes testsuite and testsuites, which are still open here.
  check(xmlTextWriterEndDocument(w));
  writer.reset();  // flushes into the buffer
  if (!ok) return base::fail("write the JUnit report: the XML writer failed");
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace oak::vm
