/*
 * Builds the help and usage texts from the command tree and implements its lookup by name.
 * helpText puts the description in front of usageText, which lays out the option listings through
 * optionBlock. The implied help option is not stored in the tree, so helpOption makes it afresh
 * wherever options are listed.
 */
#include "cli/command_tree.h"

#include <algorithm>

#include <fmt/format.h>

namespace oak::cli {

namespace {

constexpr const char* kRootName = "oakrune";

bool isRoot(const CommandDef& command) { return command.name.empty(); }

// Without a short name, four spaces take the place of "-w, ", so the long names line up.
std::string optionColumn(const OptionDef& option) {
  std::string col = option.shortName.empty() ? "    " : fmt::format("-{}, ", option.shortName);
  col += "--" + option.longName;
  if (option.takesValue()) col += " " + (option.valueName.empty() ? std::string("TEXT") : option.valueName);
  return col;
}

// One aligned block of options, sorted by long name so the listing is easy to scan.
std::string optionBlock(std::string_view heading, std::vector<OptionDef> options) {
  // The vector is a by-value copy, so sorting leaves the tree's own order alone.
  std::sort(options.begin(), options.end(),
            [](const OptionDef& a, const OptionDef& b) { return a.longName < b.longName; });
  // The widest column has to be known before the first line is written, hence two passes over the
  // options.
  size_t width = 0;
  for (const auto& o : options) width = std::max(width, optionColumn(o).size());
  std::string out = fmt::format("\n{}:\n", heading);
  for (const auto& o : options) out += fmt::format("  {:<{}}   {}\n", optionColumn(o), width, o.help);
  return out;
}

}  // namespace

// Returns the first exact match, or null. The pointer refers into `commands`, so adding or
// removing commands can invalidate it.
const CommandDef* CommandTree::find(std::string_view name) const {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

CommandDef* CommandTree::find(std::string_view name) {
  for (auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

OptionDef helpOption(const CommandDef& command) {
  return OptionDef{"help", "h", fmt::format("Show help for {}", isRoot(command) ? kRootName : command.name),
                    nullptr, nullptr, ""};
}

std::string usageText(const CommandTree& tree, const CommandDef& command) {
  std::string out = "Usage:\n";
  // The root shows its own and the persistent options in one sorted block, since for it they are
  // not a separate group. Other commands get two blocks, the second headed "Global options".
  // Commands keep their tree order; only options are sorted.
  if (isRoot(command)) {
    out += fmt::format("  {} [command] [options]\n", kRootName);
    size_t width = 0;
    for (const auto& c : tree.commands) width = std::max(width, c.name.size());
    out += "\nCommands:\n";
    for (const auto& c : tree.commands) out += fmt::format("  {:<{}}   {}\n", c.name, width, c.shortHelp);
    std::vector<OptionDef> own = command.options;
    own.push_back(helpOption(command));
    own.insert(own.end(), tree.persistent.begin(), tree.persistent.end());
    out += optionBlock("Options", own);
    out += fmt::format("\nRun '{} [command] --help' for more about a command.\n", kRootName);
    return out;
  }
  out += fmt::format("  {} {} [options]\n", kRootName, command.use);
  std::vector<OptionDef> own = command.options;
  own.push_back(helpOption(command));
  out += optionBlock("Options", own);
  out += optionBlock("Global options", tree.persistent);
  return out;
}

std::string helpText(const CommandTree& tree, const CommandDef& command) {
  const std::string& about = command.longHelp.empty() ? command.shortHelp : command.longHelp;
  return fmt::format("{}\n\n{}", about, usageText(tree, command));
}

}  // namespace oak::cli
