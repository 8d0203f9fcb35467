/*
 * Turns the command tree into a completion script for one shell, as plain string building that
 * keeps no state between calls. completionScript picks one of three generators, and each walks the
 * tree's commands and fills in a template or appends lines. The bash and zsh generators get a
 * command's options through optionsOf, which adds the help option and the persistent ones; the
 * fish generator writes the persistent options just once, without a condition. Help text has to
 * pass through the quoting helper of its own shell, because the rules differ between them.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/command_tree.h"

namespace oak::cli {

namespace {

// Works on a copy, so the tree is left as it was. The order is own options, then help, then the
// persistent ones.
std::vector<OptionDef> optionsOf(const CommandTree& tree, const CommandDef& command) {
  std::vector<OptionDef> all = command.options;
  all.push_back(helpOption(command));
  all.insert(all.end(), tree.persistent.begin(), tree.persistent.end());
  return all;
}

std::vector<std::string> commandNames(const CommandTree& tree) {
  std::vector<std::string> names;
  for (const auto& c : tree.commands) names.push_back(c.name);
  return names;
}

// Files yields no words here: each generator relies on the shell's own file completion for that
// hint.
std::vector<std::string> argWords(const CommandTree& tree, const CommandDef& command) {
  switch (command.argHint) {
    case ArgHint::CommandNames: return commandNames(tree);
    case ArgHint::Shells: return {std::begin(kShells), std::end(kShells)};
    default: return {};
  }
}

// The script has to find the command among the words already typed. If -w takes a value, then in
// "oakrune -w /tmp build" the loop skips /tmp and settles on build; without the value pattern it
// would take /tmp for the command.
std::string bashScript(const CommandTree& tree) {
  std::vector<std::string> valueOptions;
  auto addValueOptions = [&](const std::vector<OptionDef>& options) {
    for (const auto& o : options) {
      if (!o.takesValue()) continue;
      if (!o.shortName.empty()) valueOptions.push_back("-" + o.shortName);
      valueOptions.push_back("--" + o.longName);
    }
  };
  addValueOptions(tree.persistent);
  addValueOptions(tree.root.options);
  for (const auto& c : tree.commands) addValueOptions(c.options);
  // An empty pattern would leave a bare ")" in the case statement, which is a bash syntax error,
  // so a word that matches no option stands in.
  std::string valuePattern = valueOptions.empty() ? "--no-such-option--" : base::join(valueOptions, "|");

  // Before a command is typed, its name and the root's long options are offered from one list,
  // with or without a leading dash.
  std::vector<std::string> rootWords = commandNames(tree);
  for (const auto& o : optionsOf(tree, tree.root)) rootWords.push_back("--" + o.longName);

  std::string cases;
  for (const auto& c : tree.commands) {
    std::vector<std::string> opts;
    for (const auto& o : optionsOf(tree, c)) opts.push_back("--" + o.longName);
    // Where words stays empty and no dash is typed, COMPREPLY is not filled and "complete -o
    // default" falls back to file names.
    cases += fmt::format("        {}) options=\"{}\"; words=\"{}\" ;;\n", c.name, base::join(opts, " "),
                         base::join(argWords(tree, c), " "));
  }

  // Doubled braces are how fmt writes one literal brace. The value pattern {0} is used twice:
  // right after such an option the function returns at once, leaving file names to the default,
  // and in the loop it skips the value.
  return fmt::format(
      R"(# bash completion for oakrune; load it with: source <(oakrune completion bash)
_oakrune() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    local command="" i skip=0
    case "$prev" in
        {0}) return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        if ((skip)); then skip=0; continue; fi
        case "${{COMP_WORDS[i]}}" in
            {0}) skip=1 ;;
            -*) ;;
            *) command="${{COMP_WORDS[i]}}"; break ;;
        esac
    done
    local options="" words=""
    case "$command" in
        "") words="{1}" ;;
{2}    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options $words" -- "$cur"))
    elif [[ -n "$words" ]]; then
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
}}
complete -o default -F _oakrune oakrune
)",
      valuePattern, base::join(rootWords, " "), cases);
}

// Text inside single quotes, for zsh and bash ('it'\''s').
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An option w/work-dir with the value DIR becomes '(-w
// --work-dir)'{-w,--work-dir}'[help]:DIR:_files'. The braces stay outside the quotes so that zsh
// expands them into two specs, and the list in parentheses stops offering one form once the other
// is typed.
std::string zshOptionDef(const OptionDef& o) {
  std::string help;
  for (char c : o.help) {
    // Brackets delimit the description and colons separate the fields of a spec, so they need a
    // backslash inside the help.
    if (c == '[' || c == ']' || c == ':' || c == '\\') help += '\\';
    help += c;
  }
  std::string value = o.takesValue() ? fmt::format(":{}:_files", o.valueName.empty() ? "TEXT" : o.valueName) : "";
  if (o.shortName.empty()) return singleQuoted(fmt::format("--{}[{}]{}", o.longName, help, value));
  return fmt::format("'(-{0} --{1})'{{-{0},--{1}}}{2}", o.shortName, o.longName, singleQuoted("[" + help + "]" + value));
}

std::string zshScript(const CommandTree& tree) {
  std::string commands;
  for (const auto& c : tree.commands) {
    std::string help;
    // _describe splits each entry into name and description at a colon, so colons within the help
    // are escaped.
    for (char ch : c.shortHelp) help += ch == ':' ? std::string("\\:") : std::string(1, ch);
    commands += "    " + singleQuoted(c.name + ":" + help) + "\n";
  }
  // Every spec starts with a backslash and a newline, which keeps the whole list part of one
  // _arguments command.
  auto optionArgs = [&](const CommandDef& c) {
    std::string out;
    for (const auto& o : optionsOf(tree, c)) out += " \\\n        " + zshOptionDef(o);
    return out;
  };
  std::string cases;
  for (const auto& c : tree.commands) {
    std::string positional;
    if (c.argHint == ArgHint::Files) positional = " \\\n        '*:file:_files'";
    auto words = argWords(tree, c);
    if (!words.empty()) positional = " \\\n        " + singleQuoted(fmt::format("*: :({})", base::join(words, " ")));
    cases += fmt::format("        {})\n          _arguments{}{} ;;\n", c.name, optionArgs(c), positional);
  }
  // The closing test serves both ways of loading: autoloaded from a completion directory, the file
  // runs as _oakrune itself and must call the function; sourced, it only registers it with
  // compdef.
  return fmt::format(
      R"(#compdef oakrune
# zsh completion for oakrune; load it with: source <(oakrune completion zsh)
_oakrune() {{
  local -a commands
  commands=(
{0}  )
  local curcontext="$curcontext" state line
  _arguments -C{1} \
      '1: :->command' \
      '*:: :->args'
  case $state in
    command) _describe -t commands 'oakrune command' commands ;;
    args)
      case $line[1] in
{2}      esac ;;
  esac
}}
if [[ "$funcstack[1]" = "_oakrune" ]]; then
  _oakrune "$@"
else
  compdef _oakrune oakrune
fi
)",
      commands, optionArgs(tree.root), cases);
}

std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fishOption(const std::string& condition, const OptionDef& o) {
  std::string line = "complete -c oakrune";
  if (!condition.empty()) line += " -n " + fishQuoted(condition);
  if (!o.shortName.empty()) line += " -s " + o.shortName;
  line += " -l " + o.longName;
  // -r demands a value, and -F brings back the file names that the script's global -f turns off.
  if (o.takesValue()) line += " -r -F";
  return line + " -d " + fishQuoted(o.help) + "\n";
}

std::string fishScript(const CommandTree& tree) {
  std::string out = "# fish completion for oakrune; load it with: oakrune completion fish | source\n";
  out += "complete -c oakrune -f\n";
  for (const auto& c : tree.commands)
    out += fmt::format("complete -c oakrune -n __fish_use_subcommand -a {} -d {}\n", c.name, fishQuoted(c.shortHelp));
  for (const auto& o : tree.persistent) out += fishOption("", o);
  for (const auto& o : tree.root.options) out += fishOption("__fish_use_subcommand", o);
  // Root help is limited to the time before a command is typed; after that the command's own help
  // line, with its own description, applies.
  out += fishOption("__fish_use_subcommand", helpOption(tree.root));
  for (const auto& c : tree.commands) {
    std::string cond = "__fish_seen_subcommand_from " + c.name;
    for (const auto& o : c.options) out += fishOption(cond, o);
    out += fishOption(cond, helpOption(c));
    if (c.argHint == ArgHint::Files) out += fmt::format("complete -c oakrune -n {} -F\n", fishQuoted(cond));
    auto words = argWords(tree, c);
    if (!words.empty())
      out += fmt::format("complete -c oakrune -n {} -a {}\n", fishQuoted(cond), fishQuoted(base::join(words, " ")));
  }
  return out;
}

}  // namespace

// The match is exact and case-sensitive. A shell added here also belongs in kShells, which
// supplies the words completed for ArgHint::Shells.
base::Result<std::string> completionScript(const CommandTree& tree, std::string_view shell) {
  if (shell == "bash") return bashScript(tree);
  if (shell == "zsh") return zshScript(tree);
  if (shell == "fish") return fishScript(tree);
  return base::failf("unsupported shell \"{}\" (choose bash, zsh or fish)", shell);
}

}  // namespace oak::cli
