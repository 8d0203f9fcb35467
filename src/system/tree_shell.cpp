#include "system/tree_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/terminal_hand_over.h"

namespace oak::system {

namespace {

// A TERM value goes into the sandbox's clean environment only when it is a plain name.
bool plainName(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '+')) return false;
  return true;
}

}  // namespace

base::Result<base::Command> treeShellCommand(const stage::TreeWriter& tree, const std::vector<std::string>& command) {
  // The sandbox clears the environment and keeps the caller's directory, which is no
  // place in the tree: env (coreutils, in every Debian tree) sets both, as the apt stage does.
  std::vector<std::string> argv{"env", "-C", "/"};
  if (command.empty()) {
    if (const char* term = std::getenv("TERM"); term && plainName(term)) argv.push_back(std::string("TERM=") + term);
    std::string shell;
    for (const char* candidate : {"/bin/bash", "/bin/sh"}) {
      auto found = tree.resolve(candidate);
      struct stat st{};
      if (found && ::stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        shell = candidate;
        break;
      }
    }
    if (shell.empty()) return base::fail("the tree has neither /bin/bash nor /bin/sh");
    argv.push_back(shell);
  } else {
    argv.insert(argv.end(), command.begin(), command.end());
  }
  OAK_ASSIGN(base::Command run, tree.program(std::move(argv), base::Network::Needed, base::Output::PassThrough));
  run.stdinFd = STDIN_FILENO;
  return run;
}

std::optional<int> exitStatusOf(const base::Error& failure) {
  constexpr std::string_view kPrefix = "exit status ";
  const std::string& text = failure.message();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  int status = 0;
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, status);
  if (ec != std::errc() || end != last) return std::nullopt;
  return status;
}

base::Result<int> runTreeShell(const stage::TreeWriter& tree, const std::vector<std::string>& command) {
  OAK_ASSIGN(base::Command run, treeShellCommand(tree, command));
  tree.logger().debug("Shell in the tree: {}", run.display());
  base::CommandResult result;
  {
    base::TerminalHandOver handOver;
    result = base::run(run);
  }
  if (result.ok()) return 0;
  if (auto status = exitStatusOf(*result.failure)) return *status;
  return base::failWrap(*result.failure, "shell in the tree");
}

}  // namespace oak::system
