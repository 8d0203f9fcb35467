// Usage texts, parse-error messages and completion scripts made from the command tree.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/command_tree.h"
#include "cli/parse_errors.h"

using namespace oak::cli;

namespace {
// A small command tree to render texts from. Its options hold the addresses of this object's own
// members, so the tree must not be used after its SmallTree is gone, and the options of a copied
// SmallTree would still point into the first one.
struct SmallTree {
  bool verbose = false, json = false;
  std::string workDir, output;
  CommandTree tree;
  SmallTree() {
    tree.root = CommandDef{.name = "", .use = "oakrune", .shortHelp = "root", .longHelp = "Root help."};
    // The fields are the long name, the short letter, the help text, the target of a flag, the
    // target of a value and the name shown for the value. A flag fills the first pointer, an
    // option with a value the second.
    tree.persistent = {{"verbose", "v", "Enable verbose logging", &verbose, nullptr, ""},
                       {"work-dir", "w", "Working directory for builds", nullptr, &workDir, "DIR"}};
    CommandDef build{.name = "build", .use = "build [RECIPE_PATH]", .shortHelp = "Build it", .longHelp = ""};
    build.args = ArgCount::ExactlyOne;
    build.argHint = ArgHint::Files;
    // "output" is listed before "json" on purpose for the usage test, which expects the options
    // sorted by name.
    build.options = {{"output", "o", "Output path", nullptr, &output, "PATH"}, {"json", "j", "JSON please", &json, nullptr, ""}};
    tree.commands.push_back(build);
    CommandDef completion{.name = "completion", .use = "completion [bash|zsh|fish]", .shortHelp = "Scripts"};
    completion.argHint = ArgHint::Shells;
    tree.commands.push_back(completion);
  }
};
}  // namespace

TEST(CliHelpText, UsageHasUseLineOptionsAndGlobalOptions) {
  SmallTree t;
  // Each block sets its own column, three spaces after its longest entry. "-o, --output PATH" has
  // 17 characters and "-w, --work-dir DIR" has 18, so the global help texts start one column
  // further right. The help option is added though the tree does not list it.
  EXPECT_EQ(usageText(t.tree, t.tree.commands[0]),
            "Usage:\n"
            "  oakrune build [RECIPE_PATH] [options]\n"
            "\n"
            "Options:\n"
            "  -h, --help          Show help for build\n"
            "  -j, --json          JSON please\n"
            "  -o, --output PATH   Output path\n"
            "\n"
            "Global options:\n"
            "  -v, --verbose        Enable verbose logging\n"
            "  -w, --work-dir DIR   Working directory for builds\n");
  // Without a long help the short one opens the help text.
  EXPECT_EQ(helpText(t.tree, t.tree.commands[0]).rfind("Build it\n\nUsage:\n", 0), 0u);
  std::string root = usageText(t.tree, t.tree.root);
  EXPECT_NE(root.find("\nCommands:\n  build        Build it\n  completion   Scripts\n"), std::string::npos) << root;
}

TEST(CliHelpText, ParseErrorsBecomeOneLine) {
  std::vector<std::string> none;
  // The value after "=" is cut off, so that only the option's name is reported.
  EXPECT_EQ(describeParseError(CLI::ExtrasError({"--bogus=1"}), {"--bogus=1"}, false).message, "unknown option: --bogus");
  EXPECT_EQ(describeParseError(CLI::ExtrasError({"-z"}), {"-z"}, true).message, "unknown option: -z");
  auto unknown = describeParseError(CLI::ExtrasError({"frobnicate"}), {"frobnicate"}, true);
  // A leftover word without a leading dash is taken for a command. The message is then the bare
  // word, and the flag tells the caller what kind of error it is.
  EXPECT_TRUE(unknown.unknownCommand);
  EXPECT_EQ(unknown.message, "frobnicate");
  // CLI11 names the option with both forms, "-w,--work-dir". The message keeps only the long one.
  EXPECT_EQ(describeParseError(CLI::ArgumentMismatch::TypedAtLeast("-w,--work-dir", 1, "TEXT"), none, true).message,
            "option needs a value: --work-dir");
  EXPECT_EQ(describeParseError(CLI::ConversionError("--json", std::vector<std::string>{"maybe"}), none, false).message,
            "invalid value \"maybe\" for --json");
}

TEST(CliHelpText, CompletionScriptsNameCommandsAndLongOptions) {
  SmallTree t;
  for (const char* shell : kShells) {
    auto script = completionScript(t.tree, shell);
    ASSERT_TRUE(script) << shell;
    // "output" and "json" belong to the build command, "work-dir" and "verbose" to the whole tree,
    // so a script that leaves out either group fails here.
    for (const char* word : {"build", "completion", "output", "work-dir", "verbose", "json"})
      EXPECT_NE(script->find(word), std::string::npos) << shell << " lacks " << word;
  }
  auto bad = completionScript(t.tree, "tcsh");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported shell \"tcsh\" (choose bash, zsh or fish)");
}
