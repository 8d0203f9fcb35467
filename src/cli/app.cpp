#include "cli/app.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "cli/command_tree.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/man_page.h"
#include "cli/parse_errors.h"
#include "base/terminal_text.h"
#include "oakrune/version.h"
#include "recipe/output_options.h"

namespace oak::cli {

namespace {

// The formats line comes from the recipe's format table, so the help, the manual page and
// the package description (debian/rules) cannot name fewer formats than a recipe takes.
std::string rootLongHelp() {
  return fmt::format(
    "oakrune is a Debian-native OS image builder that creates bootable images\n"
    "from container images and recipes.\n"
    "\n"
    "Features:\n"
    "  • Build from YAML recipes\n"
    "  • Container-first workflow\n"
    "  • Multiple output formats ({})\n"
    "  • OSTree + bootupd integration\n"
    "  • Debian-native stages and tools",
      recipe::imageFormatList());
}

struct AppState {
  GlobalOptions global;
  BuildOptions build;
  RecipeChoice validateChoice;
  RecipeChoice planChoice;
  bool versionWanted = false;
  CommandTree tree;
};

void makeTree(AppState& s) {
  CommandTree& t = s.tree;
  t.root = CommandDef{.name = "",
                       .use = "oakrune",
                       .shortHelp = "oakrune: Debian-based OS image builder",
                       .longHelp = rootLongHelp(),
                       .options = {{"version", "", "Show the version of oakrune", &s.versionWanted, nullptr, ""}}};
  t.persistent = {
      {"verbose", "v", "Enable verbose logging", &s.global.verbose, nullptr, ""},
      {"work-dir", "w", "Working directory for builds", nullptr, &s.global.workDir, "DIR"},
      {"privilege", "", "How privileged steps run: auto, sudo or userns (default $OAKRUNE_PRIVILEGE, else auto)",
       nullptr, &s.global.privilege, "MODE"},
  };
  t.commands = {buildCmd(s.global, s.build), listCmd(), validateCmd(s.validateChoice), planCmd(s.planChoice), versionCmd(), containerCmd(), cacheCmd(), bootCmd(),
                verifyCmd(), shellCmd(s.global), testCmd(), pushCmd(), pullCmd()};

  t.commands.push_back(CommandDef{
      .name = "completion",
      .use = "completion [bash|zsh|fish]",
      .shortHelp = "Print a shell completion script",
      .longHelp = "Print the completion script of oakrune for bash, zsh or fish.\n\n"
                  "Load it into the current shell, for example:\n"
                  "  source <(oakrune completion bash)\n"
                  "  oakrune completion fish | source",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Shells,
      .run = [&t](const std::vector<std::string>& args) -> base::Status {
        OAK_ASSIGN(std::string script, completionScript(t, args.front()));
        writeOut(script);
        return {};
      }});
  t.commands.push_back(CommandDef{
      .name = "help",
      .use = "help [COMMAND]",
      .shortHelp = "Show help for any command",
      .longHelp = "Show the help of any command of oakrune.",
      .argHint = ArgHint::CommandNames,
      .run = [&t](const std::vector<std::string>& args) -> base::Status {
        const CommandDef* topic = args.empty() ? &t.root : t.find(args.front());
        if (!topic) return base::failf("unknown help topic \"{}\"", args.front());
        writeOut(helpText(t, *topic));
        return {};
      }});
}

// The definitions are taken by value, but their pointers still lead to the caller's storage, which
// has to outlive the parse. An option with neither list nor flag must have text set, as it is
// dereferenced here.
void bindOptions(CLI::App& app, std::vector<OptionDef> options) {
  for (auto& o : options) {
    std::string names = o.shortName.empty() ? "--" + o.longName : "-" + o.shortName + ",--" + o.longName;
    if (o.list) {
      // One value per occurrence; every occurrence is kept, in order.
      app.add_option(names, *o.list, o.help)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      continue;
    }
    CLI::Option* opt = o.flag ? app.add_flag(names, *o.flag, o.help) : app.add_option(names, *o.text, o.help);
    // A repeated option keeps its last value rather than being an error.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

// The framework's error lines for a failing command: message, usage, empty line;
// then the process's own line.
int failCommand(const CommandTree& tree, const CommandDef& command, const std::string& message) {
  writeErr(fmt::format("Error: {}\n", message));
  writeErr(usageText(tree, command) + "\n");
  writeErr(fmt::format("Error: {}\n", message));
  return 1;
}

int failUnknownCommand(const std::string& name) {
  std::string message = fmt::format("unknown command \"{}\" for \"oakrune\"", name);
  writeErr(fmt::format("Error: {}\nRun 'oakrune --help' for usage.\n", message));
  writeErr(fmt::format("Error: {}\n", message));
  return 1;
}

// "--work-dir=" names an empty value; the parser would take the next word instead.
// "-w=DIR" names DIR, where the parser would keep the "=" in the value.
std::vector<std::string> splitEmptyValues(const CommandTree& tree, int argc, char** argv) {
  // Options of the whole tree are gathered, because the selected command is not known before
  // parsing.
  std::vector<std::string> textOptions, shortTextOptions;
  auto collect = [&](const std::vector<OptionDef>& options) {
    for (const auto& o : options) {
      if (!o.takesValue()) continue;
      textOptions.push_back("--" + o.longName + "=");
      if (!o.shortName.empty()) shortTextOptions.push_back("-" + o.shortName + "=");
    }
  };
  collect(tree.persistent);
  collect(tree.root.options);
  for (const auto& c : tree.commands) collect(c.options);

  std::vector<std::string> args;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") optionsEnded = true;
    if (!optionsEnded && std::find(textOptions.begin(), textOptions.end(), arg) != textOptions.end()) {
      // "--work-dir=" becomes the two words "--work-dir" and "", so the empty value is a word of
      // its own.
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
      continue;
    }
    // More than three characters means something follows the "=": "-w=out" is split into "-w" and
    // "out". After "--" words pass through unchanged, as they are arguments by then.
    if (!optionsEnded && arg.size() > 3 &&
        std::find(shortTextOptions.begin(), shortTextOptions.end(), arg.substr(0, 3)) != shortTextOptions.end()) {
      args.push_back(arg.substr(0, 2));
      args.push_back(arg.substr(3));
      continue;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

namespace {

// Each command as a subcommand of `app`, with its own options and its arguments.
std::vector<std::pair<CLI::App*, CommandDef*>> bindCommands(CLI::App& app, CommandTree& tree) {
  std::vector<std::pair<CLI::App*, CommandDef*>> subs;
  for (auto& command : tree.commands) {
    CLI::App* sub = app.add_subcommand(command.name, command.shortHelp);
    sub->set_help_flag();
    sub->fallthrough();  // the persistent options live on the root
    auto own = command.options;
    own.push_back(helpOption(command));
    own.back().flag = &command.helpWanted;
    bindOptions(*sub, own);
    // Every count is accepted here; the handlers' counts are checked with our own message.
    sub->add_option("args", command.positionals);
    subs.emplace_back(sub, &command);
  }
  return subs;
}

// What the parsed command line asks: help, the version, or the command's run.
int runSelected(const AppState& s, CommandTree& tree, CommandDef* command) {
  if (tree.root.helpWanted || command->helpWanted) {
    writeOut(helpText(tree, *command));
    return 0;
  }
  if (s.versionWanted) {
    // The version option belongs to the root alone.
    if (command != &tree.root) return failCommand(tree, *command, "unknown option: --version");
    writeOut(fmt::format("oakrune version {}\n", oak::kVersion));
    return 0;
  }
  if (command == &tree.root) {
    writeOut(helpText(tree, tree.root));
    return 0;
  }
  if (command->args == ArgCount::ExactlyOne && command->positionals.size() != 1)
    return failCommand(tree, *command, fmt::format("accepts 1 arg(s), received {}", command->positionals.size()));

  if (auto done = command->run(command->positionals); !done) {
    // A failure may quote a registry, a base image, a guest or a host program.
    const std::string message = base::terminalSafe(done.error().message(), base::TextLines::Many);
    if (!command->usageOnFailure) {
      writeErr(fmt::format("Error: {}\n", message));
      return 1;
    }
    return failCommand(tree, *command, message);
  }
  return command->exitStatus ? *command->exitStatus : 0;
}

}  // namespace

int runApp(int argc, char** argv) {
  AppState s;
  makeTree(s);
  CommandTree& tree = s.tree;

  CLI::App app("", "oakrune");
  app.set_help_flag();
  app.require_subcommand(0, 1);  // one command at most, so "build list" reads list as an argument
  auto rootOptions = tree.root.options;
  rootOptions.push_back(helpOption(tree.root));
  rootOptions.back().flag = &tree.root.helpWanted;
  rootOptions.insert(rootOptions.end(), tree.persistent.begin(), tree.persistent.end());
  bindOptions(app, rootOptions);

  const auto subs = bindCommands(app, tree);

  auto selected = [&]() -> CommandDef* {
    for (auto& [sub, def] : subs)
      if (sub->parsed()) return def;
    return &tree.root;
  };

  // The words after "--" are the command's arguments, whatever they look like; the
  // parser would hand them to the root once the command has had one argument.
  std::vector<std::string> afterMark;
  try {
    std::vector<std::string> args = splitEmptyValues(tree, argc, argv);
    if (auto mark = std::find(args.begin(), args.end(), "--"); mark != args.end()) {
      afterMark.assign(std::next(mark), args.end());
      args.erase(mark, args.end());
    }
    // The parser takes the words last to first.
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    CommandDef* command = selected();
    ParseFailure failure = describeParseError(e, app.remaining(true), command == &tree.root);
    if (failure.unknownCommand) return failUnknownCommand(failure.message);
    return failCommand(tree, *command, failure.message);
  } catch (const std::exception& e) {
    // A value the parser cannot hold (no conversion error of its own) still ends as one line.
    return failCommand(tree, *selected(), e.what());
  }

  CommandDef* command = selected();
  if (!afterMark.empty()) {
    if (command == &tree.root) return failUnknownCommand(afterMark.front());
    command->positionals.insert(command->positionals.end(), afterMark.begin(), afterMark.end());
  }
  return runSelected(s, tree, command);
}

// Builds a tree of its own and parses nothing, so the page follows the definitions that runApp
// uses.
std::string manPageText(std::string_view date) {
  AppState s;
  makeTree(s);
  return manPage(s.tree, oak::kVersion, date);
}

}  // namespace oak::cli
