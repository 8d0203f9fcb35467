#pragma once
// The command tree as data: names, use lines, help texts, options and handlers.
// The parser binds to it, and the help, usage and completion texts are made from it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::cli {

enum class ArgCount { Any, ExactlyOne };
// What a completion script offers for a command's arguments.
enum class ArgHint { Nothing, Files, CommandNames, Shells };

struct OptionDef {
  std::string longName;   // "work-dir"
  std::string shortName;  // "w", or empty
  std::string help;
  bool* flag = nullptr;         // a boolean option binds here...
  std::string* text = nullptr;  // ...a text option here
  std::string valueName;        // shown after a text option ("DIR")
  std::vector<std::string>* list = nullptr;  // ...a repeatable text option here, every value kept

  bool takesValue() const { return text || list; }
};

struct CommandDef {
  std::string name{};  // empty for the root
  std::string use{};   // "build [RECIPE_PATH]"
  std::string shortHelp{};
  std::string longHelp{};
  ArgCount args = ArgCount::Any;
  ArgHint argHint = ArgHint::Nothing;
  std::vector<OptionDef> options{};  // its own options; -h/--help is implied
  std::function<base::Status(const std::vector<std::string>&)> run{};
  // False for a command whose failures are outcomes of its work (a machine that did
  // not boot, a build that failed) rather than misuse: they end in the one "Error: ..."
  // line, no usage. A wrong argument count or option still shows the usage.
  bool usageOnFailure = true;
  // Set by a command that passes on another program's exit status (`shell -- CMD`).
  std::shared_ptr<int> exitStatus{};

  // Parse results.
  bool helpWanted = false;
  std::vector<std::string> positionals{};
};

struct CommandTree {
  CommandDef root;
  std::vector<OptionDef> persistent;  // accepted by every command
  std::vector<CommandDef> commands;   // in the order they are listed

  const CommandDef* find(std::string_view name) const;
  CommandDef* find(std::string_view name);
};

// The implied help option of a command, for the texts (the parser binds it to `helpWanted`).
OptionDef helpOption(const CommandDef& command);

// "Usage:" with the use line, the commands (root only), the options and the global
// options; ends with a newline.
std::string usageText(const CommandTree& tree, const CommandDef& command);
// The long help (or the short one), an empty line and the usage text.
std::string helpText(const CommandTree& tree, const CommandDef& command);

inline constexpr const char* kShells[] = {"bash", "zsh", "fish"};

// A completion script for "bash", "zsh" or "fish", made from the tree.
base::Result<std::string> completionScript(const CommandTree& tree, std::string_view shell);

}  // namespace oak::cli
