// The command tree through the real binary: version, help, the error path, and the
// list, validate and container commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "fakehost.h"

using oak::testing::countOf;
using oak::testing::FakeHost;
using oak::testing::RunResult;

namespace {

// The failure shape: framework line, usage text and empty line, then the process line.
void expectCommandFailure(const RunResult& r, const std::string& command, const std::string& message) {
  // Takes the run's result and checks stderr from both ends: it must open with the error and the
  // command's usage, and close with the error again. Any command that reaches its option or
  // argument handling, or fails in its handler, can be checked this way; an unknown command
  // cannot, as it prints no usage.
  EXPECT_EQ(r.exitCode, 1);
  // Built once because both copies must be identical. The message may span several lines, as the
  // problem lists below do, and is still matched as one block.
  const std::string line = "Error: " + message + "\n";
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means
  // "begins with". Even a warning printed ahead of the error makes this fail, so callers must
  // strip it first.
  EXPECT_EQ(r.err.rfind(line + "Usage:\n  oakrune " + command, 0), 0u) << r.err;
  // The two newlines demand an empty line between the end of the usage text and the repeated
  // error.
  EXPECT_TRUE(r.err.ends_with("\n\n" + line)) << r.err;
  // With one copy fixed at the start and one at the end, a count of two leaves no room for a third
  // in between.
  EXPECT_EQ(countOf(r.err, line), 2u) << r.err;
  // Shows that the usage text goes on to its options and does not stop after the synopsis line.
  EXPECT_NE(r.err.find("\nGlobal options:\n"), std::string::npos) << r.err;
}

// Shared by several tests that rely on its exact text: the list test expects "Stages: 2" and "[raw
// qcow2]" from it, and a validate test inserts a stage before the locale line. Change it and those
// expectations together.
constexpr const char* kGoodRecipe = R"(name: alpha
description: First one
base-image: debian:trixie
stages:
  - type: org.millrace.debian.apt
  - type: org.millrace.debian.locale
output:
  formats: [raw, qcow2]
)";

}  // namespace

// The option prints one bare line, while the command prints a three-line banner whose version
// carries a leading "v". Both must exit 0, and the option must leave stderr empty.
TEST(CliTree, VersionBannerAndVersionOption) {
  FakeHost host;
  auto r = host.run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "oakrune version 0.1.0\n");
  EXPECT_EQ(r.err, "");

  const std::string banner = "oakrune v0.1.0\nDebian-native OS image builder\nBuilt with \xE2\x9D\xA4\xEF\xB8\x8F  for the Debian community\n";
  // The second argument list shows that the version command takes surplus words and -v without a
  // change to its output.
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "a", "b", "-v"}}) {
    r = host.run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, banner);
  }
  // The version option is the root's alone.
  expectCommandFailure(host.run({"build", "--version", "r.yml"}), "build", "unknown option: --version");
}

// The text printed for no arguments is the reference for --help, and the text of "help build" is
// the reference for both -h forms, so a change in wording has to be made in one place here.
TEST(CliTree, HelpForRootAndCommands) {
  FakeHost host;
  // A run without arguments counts as a request for help: exit code 0, text on stdout.
  auto root = host.run({});
  EXPECT_EQ(root.exitCode, 0);
  EXPECT_EQ(root.out.rfind("oakrune is a Debian-native OS image builder", 0), 0u) << root.out;
  EXPECT_NE(root.out.find("\n\nFeatures:\n  \xE2\x80\xA2 Build from YAML recipes\n"), std::string::npos);
  // The newline and indent before the name and the space after it tie the match to a row of the
  // command table; a bare search for "build" could be met by a sentence in the description.
  for (const char* name : {"build", "list", "validate", "version", "container", "completion", "help"})
    EXPECT_NE(root.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  EXPECT_EQ(host.run({"--help"}).out, root.out);

  auto viaHelp = host.run({"help", "build"});
  EXPECT_EQ(viaHelp.exitCode, 0);
  EXPECT_EQ(viaHelp.out.rfind("Build an OS image from a oakrune recipe file.\n\nExamples:\n", 0), 0u) << viaHelp.out;
  EXPECT_NE(viaHelp.out.find("  -o, --output PATH"), std::string::npos) << viaHelp.out;
  // Help wins over a wrong argument count, wherever -h stands.
  EXPECT_EQ(host.run({"build", "-h"}).out, viaHelp.out);
  // Build accepts one argument and gets two here, yet its help is printed instead of the count
  // error, and -h standing before the command still selects build's help and not the root's.
  EXPECT_EQ(host.run({"-h", "build", "a", "b"}).out, viaHelp.out);

  expectCommandFailure(host.run({"help", "nope"}), "help", "unknown help topic \"nope\"");
}

TEST(CliTree, ArgumentCountsAreCheckedBeforeAnyHandler) {
  FakeHost host;
  // The recipe exists and is valid, so the run with two file arguments can fail for its argument
  // count and not for a missing or bad file.
  host.writeFile("r.yml", kGoodRecipe);
  struct {
    std::vector<std::string> args;
    const char* command;
    int received;
  } cases[] = {
      {{"build"}, "build", 0},
      {{"build", "r.yml", "r.yml"}, "build", 2},
      {{"validate"}, "validate", 0},
      {{"container", "a", "b"}, "container", 2},
  };
  // For {"build", "r.yml", "r.yml"} the expected text is "accepts 1 arg(s), received 2"; the
  // command name itself is not counted.
  for (const auto& c : cases) {
    auto r = host.run(c.args);
    expectCommandFailure(r, c.command, "accepts 1 arg(s), received " + std::to_string(c.received));
    // The validate and container handlers print a heading before they do their work, so an empty
    // stdout shows that they had not begun.
    EXPECT_EQ(r.out, "") << c.command;
  }
  // Checked once after the loop, so it covers all the refused runs: none may have created this
  // directory.
  EXPECT_FALSE(std::filesystem::exists(host.path("work")));
}

// An unknown command has its own failure shape, a hint in place of the usage text, so stderr is
// compared whole. Once the command is known, a bad option gives the usual shape with that
// command's usage.
TEST(CliTree, UnknownCommandsAndOptions) {
  FakeHost host;
  auto r = host.run({"frobnicate", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"frobnicate\" for \"oakrune\"\n"
            "Run 'oakrune --help' for usage.\n"
            "Error: unknown command \"frobnicate\" for \"oakrune\"\n");

  // Four ways to get an option wrong: an unknown long name after the recipe, an unknown short
  // name, a value option that stands last with nothing after it, and a switch given a word that is
  // no boolean. The last message names the option without its "=maybe" part.
  expectCommandFailure(host.run({"build", "r.yml", "--bogus"}), "build", "unknown option: --bogus");
  expectCommandFailure(host.run({"list", "-z"}), "list", "unknown option: -z");
  expectCommandFailure(host.run({"build", "r.yml", "--work-dir"}), "build", "option needs a value: --work-dir");
  expectCommandFailure(host.run({"build", "--json=maybe", "r.yml"}), "build", "invalid value \"maybe\" for --json");
}

TEST(CliTree, CompletionScripts) {
  FakeHost host;
  auto bash = host.run({"completion", "bash"});
  // Stops the test here on failure, since the searches and the syntax check below mean nothing
  // without a script.
  ASSERT_EQ(bash.exitCode, 0) << bash.err;
  for (const char* word : {"build", "container", "--work-dir", "--output", "--json"})
    EXPECT_NE(bash.out.find(word), std::string::npos) << word;
  host.writeFile("c.bash", bash.out);
  // With -n bash parses the script without running it and exits nonzero on a syntax error. This
  // uses the bash of the machine that runs the tests, so one must be installed there.
  EXPECT_EQ(std::system(("bash -n " + host.path("c.bash")).c_str()), 0);
  // The tag has to be the very first line, because zsh's completion system looks there to learn
  // which command the script serves.
  EXPECT_EQ(host.run({"completion", "zsh"}).out.rfind("#compdef oakrune\n", 0), 0u);
  EXPECT_NE(host.run({"completion", "fish"}).out.find("complete -c oakrune"), std::string::npos);
  expectCommandFailure(host.run({"completion", "tcsh"}), "completion", "unsupported shell \"tcsh\" (choose bash, zsh or fish)");
}

// Having nothing to list is not an error: a missing directory and an empty result both exit 0,
// each with its own hint.
TEST(CliList, NoRecipesDirectoryOrNoRecipes) {
  FakeHost host;
  // The two extra words are accepted and have no effect; list has no argument count to check.
  auto r = host.run({"list", "ignored", "args"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "📁 Recipes directory not found: recipes\n💡 Create some recipes first!\n");

  // Creates recipes itself and, inside it, a directory with a recipe's suffix. Together with
  // notes.txt this covers both reasons to pass over an entry: right suffix but no file, and a file
  // with the wrong suffix.
  std::filesystem::create_directories(host.path("recipes/sub.yml"));
  host.writeFile("recipes/notes.txt", "hello");
  r = host.run({"list"});
  EXPECT_EQ(r.exitCode, 0);
  // The heading appears once the directory could be read, and no total line follows when nothing
  // was found.
  EXPECT_EQ(r.out, "📚 Available recipes in recipes:\n\n💡 No recipes found. Create some recipe files first!\n");
}

TEST(CliList, ListsRecipeFilesAndReportsBadOnes) {
  FakeHost host;
  // This file and b.yml.bak hold a good recipe but are absent from the expected output: the suffix
  // is matched by exact case and must end the name.
  host.writeFile("recipes/a.YML", kGoodRecipe);
  host.writeFile("recipes/b.yml.bak", kGoodRecipe);
  host.writeFile("recipes/c.yaml", kGoodRecipe);
  // Has no name, which already fails the load, so it gets a single error line in the listing
  // instead of a block of details.
  host.writeFile("recipes/bad.yml", "base-image: debian:trixie\nstages:\n  - type: x\n");
  // Loads although Validate would refuse it (no output formats).
  host.writeFile("recipes/d.yml", "name: delta\nbase-image: debian:bookworm\nstages:\n  - type: x\n");
  auto r = host.run({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The whole text is compared to pin the order by file name (bad, c, d) and the total. Three
  // files are shown but the total is 2, since a recipe that fails to load is reported and not
  // counted, and does not change the exit code either. An empty description keeps its label and
  // trailing space.
  EXPECT_EQ(r.out,
            "📚 Available recipes in recipes:\n\n"
            "❌ bad.yml: Failed to load (recipe must have a name)\n"
            "📋 c.yaml\n"
            "   Name: alpha\n"
            "   Description: First one\n"
            "   Base Image: debian:trixie\n"
            "   Stages: 2\n"
            "   Output Formats: [raw qcow2]\n"
            "\n"
            "📋 d.yml\n"
            "   Name: delta\n"
            "   Description: \n"
            "   Base Image: debian:bookworm\n"
            "   Stages: 1\n"
            "   Output Formats: []\n"
            "\n"
            "📊 Total recipes: 2\n");
}

// Unlike a missing directory, which exits 0 with a hint, a path that exists but cannot be read as
// a directory is a real failure.
TEST(CliList, RecipesThatIsNotADirectoryFails) {
  FakeHost host;
  host.writeFile("recipes", "a file");
  auto r = host.run({"list"});
  expectCommandFailure(r, "list", "failed to read recipes directory: open recipes: not a directory");
  // The heading must not be printed before the directory has been read.
  EXPECT_EQ(r.out, "");
}

// A password may sit at any depth of a stage's options, so the recipe puts one directly in the
// options, two under users and one in a mapping inside a list. Keys are matched without regard to
// case, but as whole names: "passwd" is a different key and its value stays.
TEST(CliValidate, GoodRecipeShowsDetailsWithoutPasswords) {
  FakeHost host;
  host.writeFile("u.yml", R"(name: accounts
description: With users
base-image: debian:trixie
image-version: "1.2"
stages:
  - type: org.millrace.debian.users
    options:
      users:
        alice:
          password: s3cret-one
          shell: /bin/bash
          groups: [sudo, adm]
        bob:
          PassWord: s3cret-two
          uid: 1001
          extra:
            - passwd: kept
              PASSWORD: s3cret-three
      password: s3cret-four
  - type: org.millrace.debian.apt
output:
  formats: [raw]
  size: 8G
)");
  auto r = host.run({"validate", "u.yml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Options are printed with their keys sorted, so alice's groups come before her shell although
  // the recipe has them the other way round. The password keys vanish together with their values,
  // and the second stage has no options line because it has no options.
  EXPECT_EQ(r.out,
            "🔍 Validating recipe: u.yml\n\n"
            "✅ Recipe loaded successfully\n"
            "✅ Recipe validation passed\n"
            "\n📋 Recipe Details:\n"
            "   Name: accounts\n"
            "   Description: With users\n"
            "   Base Image: debian:trixie\n"
            "   Image Version: 1.2\n"
            "   Stages: 2\n"
            "   Output Formats: [raw]\n"
            "   Output Size: 8G\n"
            "\n🔧 Stages:\n"
            "   1. org.millrace.debian.users\n"
            "      Options: map[users:map[alice:map[groups:[sudo adm] shell:/bin/bash] "
            "bob:map[extra:[map[passwd:kept]] uid:1001]]]\n"
            "   2. org.millrace.debian.apt\n"
            "\n🎉 Recipe is valid and ready to build!\n");
  // The four hidden values share this prefix, so one search per stream covers them all; stderr has
  // not been checked until here.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

// The variant merged in and the values the variables took, from the defaults and --set.
TEST(CliValidate, ShowsTheVariantAndTheValuesUsed) {
  FakeHost host;
  // The base image and the time zone both come from variables. The plain variant is empty and
  // changes nothing but the recipe's name, while tokyo finds the stage by its id and replaces the
  // option's value.
  host.writeFile("v.yml", R"(name: fleet
base-image: ${IMAGE}
variables: {IMAGE: debian:trixie, ZONE: Europe/Berlin}
stages:
  - id: tz
    type: org.millrace.debian.timezone
    options: {timezone: "${ZONE}"}
output:
  formats: [raw]
variants:
  plain: {}
  tokyo:
    stages:
      - id: tz
        options: {timezone: Asia/Tokyo}
)");
  // Each case gives the arguments that go before the file name and two pieces of the expected
  // output. The checks below depend on the layout of args: when it is not empty, it begins with
  // --variant and the variant's name.
  struct Case {
    std::vector<std::string> args;
    std::string details, stages;
  } cases[] = {
      {{}, "   Name: fleet\n", "   1. org.millrace.debian.timezone (id: tz)\n      Options: map[timezone:Europe/Berlin]\n"},
      {{"--variant", "plain", "--set", "ZONE=UTC"}, "   Name: fleet-plain\n",
       "   1. org.millrace.debian.timezone (id: tz)\n      Options: map[timezone:UTC]\n"},
      {{"--variant", "tokyo"}, "   Name: fleet-tokyo\n",
       "   1. org.millrace.debian.timezone (id: tz)\n      Options: map[timezone:Asia/Tokyo]\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"validate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("v.yml");
    auto r = host.run(args);
    // Ends the test at the first failed run, since the searches that follow need the recipe's
    // details.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.details), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   Variants: plain, tokyo\n"), std::string::npos) << r.out;
    // Holds because the one case without arguments is also the one without a variant. A case with
    // --set alone would need another test here.
    const bool variant = !c.args.empty();
    // Compares "was the line found" with "should it be there", so one statement serves both kinds
    // of case; args[1] is the name that follows --variant.
    EXPECT_EQ(r.out.find("   Variant: " + (variant ? c.args[1] : std::string("?")) + "\n") != std::string::npos, variant)
        << r.out;
    // The argument counts are 0, 4 and 2, so more than two picks out the case with --set. Tokyo
    // still shows ZONE = Europe/Berlin, as the variant replaces the stage's option and leaves the
    // variable alone.
    const std::string zone = variant && c.args.size() > 2 ? "UTC" : "Europe/Berlin";
    EXPECT_NE(r.out.find("\n🔣 Variables:\n   IMAGE = debian:trixie\n   ZONE = " + zone + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.stages), std::string::npos) << r.out;
  }
  // An unknown variant is refused while the recipe loads, hence the loading prefix, and the
  // message offers the names that exist.
  auto bad = host.run({"validate", "--variant", "berlin", "v.yml"});
  expectCommandFailure(bad, "validate",
                       "❌ Recipe loading failed: failed to parse recipe YAML: unknown variant \"berlin\" (the recipe "
                       "has plain, tokyo)");
}

// Loading and validation fail with different prefixes, and stdout shows how far the command came
// before it stopped.
TEST(CliValidate, FailuresCarryTheCrossPrefix) {
  FakeHost host;
  host.writeFile("typeless.yml", "name: t\nbase-image: b\nstages:\n  - type: a\n  - options: {x: 1}\noutput:\n  formats: [raw]\n");
  auto r = host.run({"validate", "typeless.yml"});
  // The second stage has no type: numbered from 1, as the build and the option problems number it.
  expectCommandFailure(r, "validate", "❌ Recipe validation failed: stage 2: type is required");
  // A missing type does not stop the load: the success line is printed first, and the problem is
  // found by validation.
  EXPECT_EQ(r.out, "🔍 Validating recipe: typeless.yml\n\n✅ Recipe loaded successfully\n");

  // Here the load itself fails, so stdout ends after the heading.
  r = host.run({"validate", "missing.yml"});
  expectCommandFailure(r, "validate",
                       "❌ Recipe loading failed: failed to read recipe file: open missing.yml: no such file or directory");
  EXPECT_EQ(r.out, "🔍 Validating recipe: missing.yml\n\n");
}

TEST(CliContainer, PrintsWhatTheRuntimeKnows) {
  FakeHost host;
  host.install({"podman"});
  struct {
    const char* name;
    const char* inspect;
    // What follows the two fixed lines of stdout. Missing single fields such as the digest print
    // an empty value, whereas the Labels and Layers sections are left out when the runtime reports
    // none, as the bare case shows.
    std::string expected;
  } cases[] = {
      {"full",
       R"([{"Id":"sha256:abc","Digest":"sha256:def","Size":1048576,"Created":"2024-01-02T03:04:05Z",)"
       R"("Architecture":"amd64","Os":"linux","Labels":{"maintainer":"me"},"Layers":["l1","l2","l3"]}])",
       "\n📋 Container Information:\n"
       "   ID: sha256:abc\n"
       "   Digest: sha256:def\n"
       "   Size: 1048576 bytes (1.00 MB)\n"
       "   Created: 2024-01-02T03:04:05Z\n"
       "   OS: linux\n"
       "   Architecture: amd64\n"
       "   Variant: \n"
       "\n🏷️  Labels:\n"
       "   maintainer: me\n"
       "\n📚 Layers: 3\n"
       "\n✅ Container inspection completed\n"},
      {"bare", R"([{"Id":"sha256:0","Size":0}])",
       "\n📋 Container Information:\n"
       "   ID: sha256:0\n"
       "   Digest: \n"
       "   Size: 0 bytes (0.00 MB)\n"
       "   Created: \n"
       "   OS: \n"
       "   Architecture: \n"
       "   Variant: \n"
       "\n✅ Container inspection completed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake podman answers inspect with the case's JSON; other subcommands match no branch,
    // print nothing and succeed. The JSON stands in single shell quotes, so a case must not
    // contain one.
    host.respond("podman", std::string("case $1 in inspect) echo '") + c.inspect + "';; esac");
    auto r = host.run({"container", "-v", "debian:trixie"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The size is shown in units of 1024 * 1024 bytes: 1048576 bytes give 1.00 MB, and 0 gives
    // 0.00.
    EXPECT_EQ(r.out, "🔍 Inspecting container: debian:trixie\n\n📦 Container runtime: podman\n" + c.expected);
    // Its own processor logs at info level.
    EXPECT_NE(r.err.find("Getting container info for: debian:trixie"), std::string::npos) << r.err;
  }
  // An absolute path on the real file system, not below the fake host's directory, so a file left
  // there by another program would fail this check too.
  EXPECT_FALSE(std::filesystem::exists("/tmp/oakrune-container-info/container.tar"));
}

TEST(CliContainer, FailuresAfterTheirLines) {
  FakeHost host;
  // No runtime has been installed in the fake host yet, so the command stops after its heading and
  // before the runtime line.
  auto r = host.run({"container", "debian:trixie"});
  expectCommandFailure(r, "container", "no container runtime (podman/docker) available");
  EXPECT_EQ(r.out, "🔍 Inspecting container: debian:trixie\n\n");

  host.install({"podman"});
  // The pull fails with a message and exit code 125, after the runtime was found and its line
  // printed.
  host.respond("podman", "case $1 in pull) echo 'no such image'; exit 125;; esac");
  r = host.run({"container", "nope:1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "🔍 Inspecting container: nope:1\n\n📦 Container runtime: podman\n");
  // Pins the two prefixes and leaves open what follows them.
  EXPECT_NE(r.err.find("Error: failed to get container info: failed to pull image: "), std::string::npos) << r.err;
}

// What the build would refuse later is listed at once, one problem per line with the
// stage, the option and what was expected; an unknown option key is only a warning.
TEST(CliValidate, ProblemsAreListedOnePerLine) {
  // Every stage but the last carries a wrong value for a known option. The misspelt key in the
  // first stage is reported apart from these and does not raise the count of nine.
  FakeHost host;
  host.writeFile("bad.yml", R"(name: sub/dir
base-image: debian:trixie
stages:
  - type: org.millrace.debian.apt
    options:
      packages: vim
      pakages: [vim]
  - type: org.millrace.debian.timezone
    options:
      timezone: {x: y}
  - type: org.millrace.qemu
    options:
      formats: qcow2
  - type: org.millrace.qemu
    options:
      formats: [raw, qcow3]
      size: "0"
      filename: ../up
  - type: org.example.custom
    options:
      anything: [1]
output:
  formats: [raw]
  size: 5X
)");
  auto r = host.run({"validate", "bad.yml"});
  const std::string warning = "Warning: stage 1 (org.millrace.debian.apt): unknown option pakages (a typo?)\n";
  // Must hold before the erase below, which cuts off as many characters as the warning has,
  // whatever they are.
  ASSERT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
  // A copy without the warning, because expectCommandFailure demands that stderr begin with the
  // error line.
  RunResult afterWarning = r;
  afterWarning.err.erase(0, warning.size());
  // Problems of the recipe itself come first, then those of the stages in order, and within a
  // stage by option name: stage 4 writes formats, size, filename but is reported as filename,
  // formats, size. List items count from 1, so qcow3 is item 2.
  expectCommandFailure(afterWarning, "validate",
                       "❌ Recipe validation failed: recipe has 9 problems:\n"
                       "  name: \"sub/dir\" is not a plain file name\n"
                       "  output.size: invalid size value: 5X\n"
                       "  stage 1 (org.millrace.debian.apt): option packages: expected a list of texts, got a text\n"
                       "  stage 2 (org.millrace.debian.timezone): option timezone: expected a text, got a mapping\n"
                       "  stage 3 (org.millrace.qemu): option formats: expected a list of texts, got a text\n"
                       "  stage 4 (org.millrace.qemu): option filename: \"../up\" is not a plain file name\n"
                       "  stage 4 (org.millrace.qemu): option formats: item 2: \"qcow3\" is not one of raw, qcow2, vmdk, vdi\n"
                       "  stage 4 (org.millrace.qemu): option size: size 0 is not above zero\n"
                       "  stage 5 (org.example.custom): unknown stage type: org.example.custom");
  EXPECT_EQ(r.out, "🔍 Validating recipe: bad.yml\n\n✅ Recipe loaded successfully\n");

  // The good recipe's output is unchanged by a warning, which goes to standard error.
  std::string good = kGoodRecipe;
  // Replacing zero characters inserts the new stage ahead of the locale line. It lands between apt
  // and locale, which is why the warning below says stage 2.
  good.replace(good.find("  - type: org.millrace.debian.locale\n"), 0,
               "  - type: org.millrace.debian.timezone\n    options:\n      time_zone: UTC\n");
  host.writeFile("good.yml", good);
  r = host.run({"validate", "good.yml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // An exact match: the warning is all that reaches stderr, and the exit code stays 0.
  EXPECT_EQ(r.err, "Warning: stage 2 (org.millrace.debian.timezone): unknown option time_zone (a typo?)\n");
  EXPECT_NE(r.out.find("\n🎉 Recipe is valid and ready to build!\n"), std::string::npos) << r.out;
}

// A stage's own reader does not stop at its first problem: validate and build list
// every one of every stage, each on its line.
TEST(CliValidate, EveryProblemOfAStageIsListed) {
  FakeHost host;
  // The network stage has five mistakes, among them an address left out beside a gateway and a
  // name server, and the users stage has five across two users.
  host.writeFile("bad.yml", R"(name: box
base-image: debian:trixie
stages:
  - type: org.millrace.debian.network
    options:
      hostnme: box
      dhcp: "yes"
      static: {gateway: 192.0.2, dns: [nameserver]}
  - type: org.millrace.debian.users
    options:
      users:
        users:
          alice:
            uid: many
            sudo_nopasswd: "yes"
            ssh_authorized_keys: ["ssh-ed25519 AAAA", "ssh-rsa"]
          bob:
            sudo_nopasswd: 1
output:
  formats: [raw]
)");
  // One text for both commands, so they cannot drift apart in what they report. Positions inside
  // these paths count from 0, as in dns[0], unlike the "item 2" form of the general option checks.
  const std::string problems =
      "recipe has 10 problems:\n"
      "  stage 1 (org.millrace.debian.network): invalid network options: dhcp: expected a boolean, got a string\n"
      "  stage 1 (org.millrace.debian.network): invalid network options: unknown option \"hostnme\" (known: "
      "hostname, dhcp, static)\n"
      "  stage 1 (org.millrace.debian.network): invalid network options: static.dns[0]: \"nameserver\" is not an "
      "IPv4 or IPv6 address\n"
      "  stage 1 (org.millrace.debian.network): invalid network options: static.gateway: \"192.0.2\" is not an IPv4 "
      "or IPv6 address\n"
      "  stage 1 (org.millrace.debian.network): invalid network options: static.address: missing (an address with "
      "its prefix, such as 192.0.2.10/24)\n"
      "  stage 2 (org.millrace.debian.users): option users: users.users.alice.uid: expected a whole number, got a "
      "text\n"
      "  stage 2 (org.millrace.debian.users): option users: failed to parse users options: "
      "users.users.alice.ssh_authorized_keys[0]: not an OpenSSH public key: the key data after ssh-ed25519 is too "
      "short\n"
      "  stage 2 (org.millrace.debian.users): option users: failed to parse users options: "
      "users.users.alice.ssh_authorized_keys[1]: not an OpenSSH public key: ssh-rsa has no key data\n"
      "  stage 2 (org.millrace.debian.users): option users: failed to parse users options: "
      "users.users.alice.sudo_nopasswd: expected a boolean, got a string\n"
      "  stage 2 (org.millrace.debian.users): option users: failed to parse users options: "
      "users.users.bob.sudo_nopasswd: expected a boolean, got an integer";
  auto r = host.run({"validate", "bad.yml"});
  EXPECT_EQ(r.exitCode, 1);
  // Validate puts the cross and a capital letter before the list; build, below, uses the plain
  // lowercase prefix.
  EXPECT_NE(r.err.find("Error: ❌ Recipe validation failed: " + problems + "\n"), std::string::npos) << r.err;
  r = host.run({"build", "--work-dir", host.workDir(), "bad.yml"});
  EXPECT_EQ(r.exitCode, 1);
  // Only the end is compared, so whatever else build writes to stderr beforehand does not matter.
  EXPECT_TRUE(r.err.ends_with("Error: recipe validation failed: " + problems + "\n")) << r.err;
}

// The loader's bounds through the command: a FIFO with no writer is refused at once
// (the run's time limit catches a hang), and so is an alias bomb.
TEST(CliValidate, LoaderBoundsGiveOneLineErrors) {
  FakeHost host;
  // Without the FIFO the run would fail for a missing file instead, so the test stops if it cannot
  // be made.
  ASSERT_EQ(::mkfifo(host.path("fifo.yml").c_str(), 0644), 0);
  auto r = host.run({"validate", "fifo.yml"});
  expectCommandFailure(r, "validate", "❌ Recipe loading failed: recipe is not a regular file");
  // A device that yields bytes without end; it is refused for its file type, with the same message
  // as the FIFO.
  r = host.run({"validate", "/dev/zero"});
  expectCommandFailure(r, "validate", "❌ Recipe loading failed: recipe is not a regular file");

  // Level l0 holds 8 values and each later level refers four times to the one before. Level l7
  // already expands to 8 * 4^7 = 131072 values, above the limit of 100000, and l11 would reach
  // 33554432, though the file itself has just a few short lines.
  std::string bomb = "name: b\nbase-image: i\nstages:\n  - type: t\n    options:\n      l0: &l0 [x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i)
    bomb += "      l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
            std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
  host.writeFile("bomb.yml", bomb);
  r = host.run({"validate", "bomb.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("recipe expands to more than 100000 values"), std::string::npos) << r.err;
}
