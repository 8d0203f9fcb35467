// The recipe's tests in the guest: the console line, the verdict, the JUnit report.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "vm/guest_tests.h"

namespace {

using oak::recipe::GuestTest;
using oak::vm::TestStatus;

// Covers the path of a recipe's test through the guest: it becomes one console line, its command
// result becomes a verdict, and the verdicts become a JUnit report that libxml2 parses back. The
// helper sets just a name and a command, so the expectations below also pin the defaults of the
// other fields: a limit of 60 s, exit status 0 and no output patterns. No state is shared between
// the tests.
GuestTest test(std::string run) {
  GuestTest t;
  t.name = "t";
  t.run = std::move(run);
  return t;
}

TEST(GuestTests, ConsoleLineCarriesAnyTextEncoded) {
  // "it's\n" in base64, so quotes and line breaks never meet the console's shell.
  auto line = oak::vm::guestTestLine(test("it's\n"), "debian", "pw");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "timeout -k 5 60 sh -c \"$(echo aXQncwo= | base64 -d)\"");
  GuestTest root = test("id -u");
  root.asRoot = true;
  root.timeoutSeconds = 9;
  // The quote in a'b closes the quoted word, stands escaped, and opens a new one, which gives
  // 'a'\''b'. printf adds the newline that ends the password for sudo -S, and -p '' keeps sudo's
  // prompt out of the captured output. timeout runs under sudo, so it has the rights to kill a
  // root process.
  EXPECT_EQ(*oak::vm::guestTestLine(root, "debian", "a'b"),
            "printf '%s\\n' 'a'\\''b' | sudo -S -p '' timeout -k 5 9 sh -c \"$(echo aWQgLXU= | base64 -d)\"");
  // Root itself needs no sudo; a password sudo cannot read is refused.
  EXPECT_EQ(*oak::vm::guestTestLine(root, "root", "pw"), "timeout -k 5 9 sh -c \"$(echo aWQgLXU= | base64 -d)\"");
  EXPECT_FALSE(oak::vm::guestTestLine(root, "debian", "a\x1b").has_value());
}

TEST(GuestTests, Verdicts) {
  GuestTest plain = test("x");
  GuestTest matching = test("x");
  matching.output = "^(running|degraded)";
  GuestTest excluding = test("x");
  excluding.notOutput = "denied";
  GuestTest failing = test("x");
  // The status is compared for equality: with 1 expected, 1 passes and 0 fails.
  failing.exitStatus = 1;
  GuestTest hanging = test("x");
  // timeout exits with 124 when the limit ran out, and with 137 (128 + 9) when the command had to
  // be killed. Both cases below must read as a timeout, not as a wrong exit status.
  hanging.timeoutSeconds = 3;
  struct Case {
    // A reference, so the tests declared above must outlive the table.
    const GuestTest& test;
    int status;
    std::string output;
    std::string reason;  // empty: passes
  };
  const std::vector<Case> cases = {
      {plain, 0, "", ""},
      {plain, 2, "no", "exit status 2, expected 0"},
      {failing, 1, "", ""},
      {failing, 0, "", "exit status 0, expected 1"},
      {matching, 0, "degraded", ""},
      {matching, 0, "starting", "output does not match \"^(running|degraded)\""},
      {excluding, 0, "fine", ""},
      {excluding, 0, "permission denied", "output matches \"denied\""},
      {hanging, 124, "", "timed out after 3 s"},
      {hanging, 137, "", "timed out after 3 s"},
  };
  for (const auto& c : cases) {
    oak::vm::CommandResult result{.command = "x", .output = c.output, .exitStatus = c.status};
    auto outcome = oak::vm::judgeTest(c.test, &result, 1.5, "");
    EXPECT_EQ(outcome.reason, c.reason) << c.status << " " << c.output;
    EXPECT_EQ(outcome.status, c.reason.empty() ? TestStatus::Passed : TestStatus::Failed);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.exitStatus, c.status);
  }
  // A null result means the command never ran: the last argument supplies the reason and the exit
  // status stays empty.
  auto missed = oak::vm::judgeTest(plain, nullptr, 0, "timed out waiting for the login prompt");
  EXPECT_EQ(missed.status, TestStatus::Failed);
  EXPECT_EQ(missed.reason, "did not run: timed out waiting for the login prompt");
  EXPECT_FALSE(missed.exitStatus.has_value());
}

TEST(GuestTests, JunitReportIsWellFormedWithEveryTextEscaped) {
  std::vector<oak::vm::TestOutcome> outcomes(2);
  outcomes[0].name = "a <b> & \"c\"";
  outcomes[0].status = TestStatus::Passed;
  outcomes[0].seconds = 0.25;
  outcomes[0].output = "ok";
  outcomes[1].name = "fails";
  // No status is set here, so the failure count of 1 below also checks that an outcome starts out
  // as failed. The text ]]> would end a CDATA section early, so it is tried both in the reason and
  // in the output.
  outcomes[1].reason = "output does not match \"^x]]>\"";
  outcomes[1].output = "line ]]> & <tag>";
  auto xml = oak::vm::junitReport("oakrune.web", outcomes, 12.5, "2024-05-01T10:00:00Z");
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml->data(), static_cast<int>(xml->size()), nullptr, nullptr, XML_PARSE_NONET), &xmlFreeDoc);
  // The parser returns null for XML that is not well formed, so this is the check of the escaping
  // as a whole.
  ASSERT_TRUE(doc) << *xml;
  auto attr = [](xmlNode* node, const char* name) {
    // libxml2 returns an allocated copy that the caller frees. A missing attribute reads as an
    // empty string.
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  };
  auto content = [](xmlNode* node) {
    xmlChar* v = xmlNodeGetContent(node);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  };
  // Accepts a null node, so lookups can be chained, and skips the text nodes that indentation
  // leaves between elements.
  auto child = [](xmlNode* node, const char* name) -> xmlNode* {
    for (xmlNode* c = node ? node->children : nullptr; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(c->name)) == name) return c;
    return nullptr;
  };
  xmlNode* suites = xmlDocGetRootElement(doc.get());
  xmlNode* suite = child(suites, "testsuite");
  ASSERT_TRUE(suite);
  EXPECT_EQ(attr(suite, "tests"), "2");
  EXPECT_EQ(attr(suite, "failures"), "1");
  EXPECT_EQ(attr(suite, "time"), "12.500");
  EXPECT_EQ(attr(suite, "timestamp"), "2024-05-01T10:00:00Z");
  xmlNode* first = child(suite, "testcase");
  ASSERT_TRUE(first);
  EXPECT_EQ(attr(first, "name"), "a <b> & \"c\"");
  EXPECT_EQ(attr(first, "time"), "0.250");
  EXPECT_FALSE(child(first, "failure"));
  EXPECT_EQ(content(child(first, "system-out")), "ok");
  // The next sibling may be whitespace text, so walk on to the next element.
  xmlNode* second = first->next;
  while (second && second->type != XML_ELEMENT_NODE) second = second->next;
  ASSERT_TRUE(second);
  xmlNode* failure = child(second, "failure");
  ASSERT_TRUE(failure);
  EXPECT_EQ(attr(failure, "message"), "output does not match \"^x]]>\"");
  // A failed test carries its output inside the failure element, a passed one in system-out.
  EXPECT_EQ(content(failure), "line ]]> & <tag>");
  // Bytes no XML document may hold (invalid UTF-8, controls) become U+FFFD; the rest stays.
  outcomes[0].name = "a\xff\x01" "b\tc";
  auto odd = oak::vm::junitReport("s", outcomes, 1, "2024-05-01T10:00:00Z");
  ASSERT_TRUE(odd.has_value());
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> oddDoc(
      xmlReadMemory(odd->data(), static_cast<int>(odd->size()), nullptr, nullptr, XML_PARSE_NONET), &xmlFreeDoc);
  ASSERT_TRUE(oddDoc) << *odd;
  // The bytes 0xFF and 0x01 each become one U+FFFD. The tab comes back only if it was written as a
  // character reference, since a parser turns a literal tab in an attribute into a space.
  EXPECT_EQ(attr(child(child(xmlDocGetRootElement(oddDoc.get()), "testsuite"), "testcase"), "name"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\tc");
}

TEST(GuestTests, LastLines) {
  EXPECT_EQ(oak::vm::lastLines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(oak::vm::lastLines("a\nb\nc", 5), "a\nb\nc");
  EXPECT_EQ(oak::vm::lastLines("", 3), "");
  // The final newline opens an empty last line, and that line counts: asking for one line yields
  // nothing, not "b".
  EXPECT_EQ(oak::vm::lastLines("a\nb\n", 1), "");
}

}  // namespace
