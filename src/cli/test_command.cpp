// `oakrune test IMAGE --recipe RECIPE`: boots the image as `oakrune boot` does, logs
// in on the serial console, runs the recipe's tests one by one and reports each:
// a table, and on request a JUnit XML file and a JSON document.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/logger.h"
#include "base/strings.h"
#include "builder/progress.h"
#include "builder/stage_table.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json_result.h"
#include "cli/password_input.h"
#include "recipe/architecture.h"
#include "recipe/recipe.h"
#include "recipe/test_options.h"
#include "vm/boot_check.h"
#include "vm/firmware.h"
#include "vm/guest_tests.h"
#include "vm/image_check.h"

namespace oak::cli {

namespace {

// The password's place when no file names it.
constexpr const char* kPasswordVariable = "OAKRUNE_TEST_PASSWORD";
// runTests starts its time budget from this and adds each test's timeout plus 10 seconds. With two
// tests of 30 and 60 seconds the whole run may take 300 + 40 + 70 = 410 seconds.
constexpr int kBootSeconds = 300;  // for the boot and the login, before the tests' own time

// Filled through the pointers in testCmd's option table, or by testImage, which sets the recipe
// alone and leaves the rest at these defaults. An empty string means the option was not given.
struct TestOptions {
  std::string recipe;
  std::string login;  // empty: the recipe's first user
  std::string passwordFile;
  std::string junit;
  bool json = false;
  bool uefi = false;
  std::string accel = "auto";
  std::string keepLog;
};

// The users stage's first account (by name), the one a login uses by default.
std::string recipeUser(const recipe::Recipe& r) {
  for (const auto& stage : r.stages) {
    if (stage.type != "org.millrace.debian.users") continue;
    // The accounts sit two levels down: the stage's options hold a "users" map, which holds
    // another map under the same key. A missing or non-map level makes the pointer null and the
    // search goes on with the next stage.
    const auto outer = stage.options.find("users");
    const recipe::Map* users = outer == stage.options.end() ? nullptr : outer->second.asMap();
    // With no outer map this is a placeholder iterator that must not be compared or read; the next
    // line tests `users` first for that reason.
    const auto inner = users ? users->find("users") : recipe::Map::const_iterator{};
    const recipe::Map* accounts = users && inner != users->end() ? inner->second.asMap() : nullptr;
    if (accounts && !accounts->empty()) return accounts->begin()->first;
  }
  return {};
}

// Fills in the machine, the log's place and the nonce; the user, password, commands and timeout
// are left for runTests to add. What would stop the boot (a bad --accel, an unsuitable image, no
// QEMU, no UEFI firmware) comes back as an error here, before anything is started.
base::Result<vm::BootRequest> bootRequest(const TestOptions& o, const recipe::Recipe& r, const std::string& image) {
  vm::BootRequest request;
  vm::QemuSetup& m = request.machine;
  m.image = image;
  m.guest = recipe::architectureOf(r);
  const recipe::ArchitectureFacts& facts = recipe::factsOf(m.guest);
  m.cpus = facts.bootCpus;
  // Any one of three things selects UEFI: the option, an architecture without BIOS boot, or a
  // recipe whose output asks for it. Only when none holds is it BIOS.
  m.firmware = o.uefi || !facts.biosBoot || r.output.boot == "uefi" ? vm::Firmware::Uefi : vm::Firmware::Bios;
  vm::AccelChoice accel;
  if (o.accel == "auto")
    accel = vm::AccelChoice::Auto;
  else if (o.accel == "kvm")
    accel = vm::AccelChoice::Kvm;
  else if (o.accel == "tcg")
    accel = vm::AccelChoice::Tcg;
  else
    return base::failf("invalid --accel \"{}\" (choose auto, kvm or tcg)", o.accel);
  // The format has to be known first, as the self-containment check takes it as an argument.
  OAK_ASSIGN(m.format, vm::detectImageFormat(image));
  OAK_TRY(vm::requireSelfContained(image, m.format));
  // Only the error matters here; the value found is not kept.
  OAK_TRY(vm::findQemu(m.guest));
  if (m.firmware == vm::Firmware::Uefi)
    OAK_TRY(vm::checkUefiFirmware(vm::firmwareFiles(m.guest)));
  m.accel = vm::resolveAccel(accel, vm::kKvmDevice, m.guest);
  request.keepLog = o.keepLog;
  std::random_device device;
  // Two draws make 12 hex digits, 8 and 4. The mask is needed because the width in {:04x} is a
  // minimum: a full 32-bit draw would print up to 8 digits.
  request.script.nonce = fmt::format("{:08x}{:04x}", device(), device() & 0xffff);
  return request;
}

// The first source that applies decides: the file, then the environment variable, then a prompt.
// An error from the file is returned as it is and does not fall through to the next source, while
// a variable that is set but empty counts as not given.
base::Result<std::string> password(const TestOptions& o, const std::string& user) {
  if (!o.passwordFile.empty()) return readPasswordFile(o.passwordFile);
  if (const char* given = std::getenv(kPasswordVariable); given && *given) {
    const std::string text = given;
    // An over-long or multi-line value is refused, not cut to fit. The message names the variable
    // and the limit, and leaves the value itself out.
    if (text.size() > kMaxPasswordBytes || text.find_first_of("\r\n") != std::string::npos)
      return base::failf("{}: at most {} bytes on one line", kPasswordVariable, kMaxPasswordBytes);
    return text;
  }
  // Asking only when standard input is a terminal lets a run from a script or a pipe end with the
  // message below instead of waiting for an answer.
  if (::isatty(STDIN_FILENO) == 1)
    return readPasswordLine(STDIN_FILENO, "standard input", fmt::format("Password for {}: ", user));
  return base::failf("no password for {}: give --password-file FILE or set {}", user, kPasswordVariable);
}

// To whole milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
double rounded(double seconds) { return std::round(seconds * 1000) / 1000; }

// Also used for runs that ended before any test: `outcomes` is then empty and `error` says why.
// The exit_code is derived from `success`, so the two cannot disagree.
std::string renderTestJson(const std::string& image, const std::string& recipeName, const std::vector<vm::TestOutcome>& outcomes,
                           const std::string& error, bool success, double seconds) {
  nlohmann::json doc = nlohmann::json::object();
  doc["image"] = image;
  doc["recipe"] = recipeName;
  doc["success"] = success;
  doc["exit_code"] = success ? 0 : 1;
  doc["duration_seconds"] = rounded(seconds);
  if (!error.empty()) doc["error"] = error;
  // Set before the loop so that a run without outcomes shows an empty array and not a missing key.
  doc["tests"] = nlohmann::json::array();
  for (const auto& o : outcomes) {
    nlohmann::json t = {{"name", o.name},
                        {"status", o.status == vm::TestStatus::Passed ? "passed" : "failed"},
                        {"seconds", rounded(o.seconds)},
                        {"output", o.output}};
    // null stands for a test that has no exit status, which keeps it apart from one that exited
    // with 0.
    t["exit_status"] = o.exitStatus ? nlohmann::json(*o.exitStatus) : nlohmann::json(nullptr);
    if (!o.reason.empty()) t["reason"] = o.reason;
    doc["tests"].push_back(std::move(t));
  }
  // The tests' output may hold bytes that are not valid UTF-8. By default dump() throws on them;
  // the replace handler puts U+FFFD in their place, so the document still appears.
  return escapeForHtml(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

std::string table(const std::vector<vm::TestOutcome>& outcomes) {
  // Starts at the length of the heading "TEST", so short names do not push the columns out of
  // line.
  size_t width = 4;
  for (const auto& o : outcomes) width = std::max(width, o.name.size());
  // The time column is 7 wide to match the rows below: 5 for the number and 2 for " s".
  std::string text = fmt::format("\n  {:<{}}  {:<6}  {:>7}\n", "TEST", width, "STATUS", "TIME");
  for (const auto& o : outcomes)
    text += fmt::format("  {:<{}}  {:<6}  {:>5.1f} s\n", o.name, width, o.status == vm::TestStatus::Passed ? "pass" : "FAIL",
                        o.seconds);
  // A second pass, so that the failures' reasons and the last 10 lines of their output follow the
  // finished table instead of breaking it up.
  for (const auto& o : outcomes) {
    if (o.status == vm::TestStatus::Passed) continue;
    text += fmt::format("\n❌ {}: {}\n", o.name, o.reason);
    if (!o.output.empty()) text += vm::lastLines(o.output, 10) + "\n";
  }
  return text;
}

// The recipe, the request and the password are settled before the boot, so a mistake in them costs
// no waiting. The boot then runs all the commands in one session, the progress callback times
// them, and judgeTest turns each result into an outcome. Once the recipe is loaded, every return
// goes through `finish`.
base::Status runTests(const TestOptions& o, const std::string& image) {
  const auto started = builder::Clock::now();
  std::vector<vm::TestOutcome> outcomes;
  std::string recipeName;
  // Every way out of a run that got as far as the recipe reports in the same shapes.
  auto finish = [&](const std::string& error) -> base::Status {
    // An empty message is the sign of success; a failure must therefore pass some text.
    const bool success = error.empty();
    const double seconds = builder::secondsSince(started);
    if (!o.junit.empty()) {
      // The name may be empty in a recipe that fails its check, so "recipe" takes its place. A
      // report that cannot be made or written fails the run even when the tests passed.
      auto xml = vm::junitReport("oakrune." + (recipeName.empty() ? std::string("recipe") : recipeName), outcomes,
                                 seconds, base::rfc3339Now());
      if (!xml) return std::unexpected(xml.error());
      if (auto st = base::writeFile(o.junit, *xml, 0644); !st) return base::failWrap(st.error(), "--junit");
    }
    if (o.json) writeOut(renderTestJson(image, recipeName, outcomes, error, success, seconds));
    if (success) return {};
    // The document said it all; the error line still goes to standard error.
    return base::fail(error);
  };

  if (o.recipe.empty()) return base::fail("--recipe RECIPE is required (the tests are the recipe's)");
  OAK_ASSIGN(recipe::Recipe loaded, recipe::loadRecipe(o.recipe));
  // Taken now because the next step moves `loaded` away, and `finish` needs the name even when the
  // check fails.
  recipeName = loaded.name;
  // The one check reads the tests section, as a build of the recipe does.
  auto checked = builder::checkRecipe(std::move(loaded));
  if (!checked) return finish(base::wrap(checked.error(), "recipe validation failed").message());
  const recipe::Recipe& r = checked->recipe();
  const std::vector<recipe::GuestTest>& tests = checked->tests();
  if (tests.empty()) return finish("the recipe has no tests");
  const std::string user = o.login.empty() ? recipeUser(r) : o.login;
  if (user.empty()) return finish("no user to log in as: the recipe has no users stage; give --login USER");

  // Comes before the password so that nobody is asked to type one for a boot that cannot start.
  auto request = bootRequest(o, r, image);
  if (!request) return finish(request.error().message());
  auto pw = password(o, user);
  if (!pw) return finish(pw.error().message());
  request->script.user = user;
  request->script.password = *pw;
  std::chrono::seconds budget{kBootSeconds};
  for (const auto& test : tests) {
    // The lines are queued in the order of the recipe's tests. The loop after the boot relies on
    // this when it pairs result i with test i.
    auto line = vm::guestTestLine(test, user, *pw);
    if (!line) return finish(base::wrap(line.error(), fmt::format("test \"{}\"", test.name)).message());
    request->script.commands.push_back(std::move(*line));
    budget += std::chrono::seconds(test.timeoutSeconds + 10);
  }
  request->timeout = budget;

  // Each test's time: from the login, or the end of the one before, to its end.
  std::vector<double> times;
  auto mark = builder::Clock::now();
  bool loggedIn = false;
  // In JSON mode standard output holds the document alone: the console lines go to standard error.
  auto say = [&o](const std::string& text) { o.json ? writeErr(text) : writeOut(text); };
  say(fmt::format("🚀 Booting {} to run {} tests as {}\n", image, tests.size(), user));
  // Called repeatedly during the boot. `loggedIn` makes the first block run once: it restarts the
  // clock at the login, so the boot's minutes are not charged to the first test.
  vm::BootProgress progress = [&](const vm::ConsoleDialogue& dialogue) {
    if (!loggedIn && dialogue.milestones().loggedIn) {
      loggedIn = true;
      mark = builder::Clock::now();
      say(fmt::format("   logged in as {}\n", user));
    }
    // A loop, since one call may bring several new results. If two arrive together, the first gets
    // the time since the last mark and the second nearly 0, but `times` keeps one entry per
    // result.
    while (times.size() < dialogue.results().size()) {
      times.push_back(builder::secondsSince(mark));
      mark = builder::Clock::now();
    }
  };
  // Two kinds of failure: no report at all, handled on the next line, and a report that carries an
  // error, which is judged together with whatever results it has.
  auto report = vm::runBootCheck(*request, progress);
  if (!report) return finish(report.error().message());
  // Goes over the tests, not the results, so each test gets an outcome. If a boot breaks off after
  // 2 of 5, the last three are judged with a null result, a time of 0 and the report's error.
  for (size_t i = 0; i < tests.size(); ++i) {
    const vm::CommandResult* result = i < report->results.size() ? &report->results[i] : nullptr;
    outcomes.push_back(vm::judgeTest(tests[i], result, i < times.size() ? times[i] : 0.0, report->error));
  }
  say(table(outcomes));
  size_t failed = 0;
  for (const auto& outcome : outcomes) failed += outcome.status == vm::TestStatus::Failed;
  // A boot that failed before the tests ran says why; a failed test is a test result.
  if (report->results.empty() && !report->success) return finish(report->error);
  if (failed > 0) return finish(fmt::format("{} of {} tests failed", failed, outcomes.size()));
  say(fmt::format("✅ {} tests passed\n", outcomes.size()));
  return finish("");
}

}  // namespace

// Runs with the default options, so the login is the recipe's first user and the password comes
// from the environment variable or the terminal.
base::Status testImage(const std::string& image, const std::string& recipePath) {
  TestOptions o;
  o.recipe = recipePath;
  return runTests(o, image);
}

// The option table holds raw pointers into `o`, which are written after this function has
// returned. The copy of the shared pointer in `run` keeps that object alive for as long as the
// command exists.
CommandDef testCmd() {
  auto o = std::make_shared<TestOptions>();
  return CommandDef{
      .name = "test",
      .use = "test IMAGE --recipe RECIPE",
      .shortHelp = "Boot an image and run its recipe's tests in it",
      .longHelp = "Boot a disk image under QEMU as `oakrune boot` does, log in on the serial\n"
                  "console as the recipe's user (or --login USER) and run each test of the\n"
                  "recipe's tests section, with its timeout. The password is the first line of\n"
                  "--password-file, else $OAKRUNE_TEST_PASSWORD, else asked on the terminal.\n"
                  "Prints a table of the tests; --junit writes a JUnit XML report and --json one\n"
                  "JSON document. The exit status is 1 when any test failed.\n\n"
                  "Examples:\n"
                  "  oakrune test output/minimal.img --recipe recipes/minimal.yml --password-file pw\n"
                  "  oakrune test --accel tcg --junit report.xml --recipe r.yml output/r.img",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"recipe", "r", "The recipe whose tests run", nullptr, &o->recipe, "RECIPE"},
                  {"login", "", "Log in as USER (default: the recipe's first user)", nullptr, &o->login, "USER"},
                  {"password-file", "", "Read the password from the first line of FILE", nullptr, &o->passwordFile,
                   "FILE"},
                  {"junit", "", "Write a JUnit XML report to FILE", nullptr, &o->junit, "FILE"},
                  {"json", "j", "Output the results as one JSON document", &o->json, nullptr, ""},
                  {"uefi", "", "Boot with UEFI firmware (OVMF) instead of the BIOS", &o->uefi, nullptr, ""},
                  {"accel", "", "Accelerator: auto, kvm or tcg (default auto)", nullptr, &o->accel, "ACCEL"},
                  {"keep-log", "", "Write the serial console transcript to FILE", nullptr, &o->keepLog, "FILE"}},
      .run = [o](const std::vector<std::string>& args) { return runTests(*o, args.front()); },
      .usageOnFailure = false};
}

}  // namespace oak::cli
