#include <sys/stat.h>

#include <sstream>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "system/ssh_access.h"
#include "system/stages.h"
#include "system/users_options.h"
#include "recipe/accounts.h"

namespace oak::system {

using base::Status;

namespace {

Status runInTree(const stage::TreeWriter& tree, std::vector<std::string> argv, std::optional<std::string> stdinData = {}) {
  OAK_ASSIGN(auto command, tree.program(std::move(argv), base::Network::NotNeeded));
  command.stdinData = std::move(stdinData);
  OAK_TRY(base::runStep(command));
  return {};
}

std::string idText(std::int64_t id) { return id != 0 ? std::to_string(id) : "chosen by useradd"; }

// "UID: N, GID: N" as the tree's /etc/passwd records the account.
std::string recordedIds(const stage::TreeWriter& tree, const std::string& username) {
  auto text = tree.read("/etc/passwd");
  if (!text || !*text) return "no readable /etc/passwd";
  const auto fields = passwdFields(**text, username);
  if (!fields) return "no entry in /etc/passwd";
  return fmt::format("UID: {}, GID: {}", (*fields)[2], (*fields)[3]);
}

// chpasswd salts at random; with a seed the stored hash is derived, so a rebuild is the same.
Status setPassword(const stage::TreeWriter& tree, const std::string& username, const std::string& password,
                   const std::optional<repro::Seed>& seed) {
  // Only ever on chpasswd's stdin: never in an argument, a log line or an error.
  if (!seed) return runInTree(tree, {"chpasswd"}, username + ":" + password + "\n");
  OAK_ASSIGN(const std::string hash, repro::passwordHash(password, *seed, username));
  return runInTree(tree, {"chpasswd", "--encrypted"}, username + ":" + hash + "\n");
}

Status createUser(const stage::TreeWriter& tree, const std::string& username, const User& user,
                  const std::optional<repro::Seed>& seed) {
  const auto& logger = tree.logger();
  const std::string shell = user.shell.empty() ? "/bin/bash" : user.shell;
  const std::string home = user.home.empty() ? "/home/" + username : user.home;
  logger.info("Creating user: {} (UID: {}, GID: {})", username, idText(user.uid), idText(user.gid));

  // An id of 0 means "not given": useradd picks one instead of making a second root.
  std::vector<std::string> argv{"useradd", "--create-home", "--shell", shell};
  if (user.uid != 0) argv.insert(argv.end(), {"--uid", std::to_string(user.uid)});
  if (user.gid != 0) argv.insert(argv.end(), {"--gid", std::to_string(user.gid)});
  argv.insert(argv.end(), {"--comment", user.comment, username});
  OAK_TRY_WRAP(runInTree(tree, std::move(argv)), "useradd failed");
  logger.info("User {} has {}", username, recordedIds(tree, username));

  // useradd is given no home of its own, so an unusual one would silently not apply.
  if (home != "/home/" + username)
    logger.warn("Home directory {} of user {} is not applied; useradd chooses the home", home, username);

  if (!user.groups.empty()) {
    OAK_TRY_WRAP(runInTree(tree, {"usermod", "--append", "--groups", base::join(user.groups, ","), username}),
                 "usermod failed");
  }

  if (!user.password.empty()) {
    OAK_TRY_WRAP(setPassword(tree, username, user.password, seed), "password setting failed");
  }

  OAK_TRY(applyAccess(tree, username, user));
  logger.info("User {} created successfully", username);
  return {};
}

}  // namespace

Status runUsers(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing users stage");
  auto it = options.find("users");
  if (it == options.end()) {
    ctx.logger.info("No users specified, skipping users stage");
    return {};
  }
  OAK_ASSIGN(auto users, readUsersOptions(it->second));
  for (const auto& [name, user] : users.users) OAK_TRY(checkAccess(name, user));
  for (const auto& [name, user] : users.users) {
    ctx.logger.info("Creating user {} with UID: {}, GID: {}", name, idText(user.uid), idText(user.gid));
    if (auto st = createUser(ctx.tree, name, user, ctx.seed); !st)
      return base::failWrap(st.error(), fmt::format("failed to create user {}", name));
  }
  return {};
}

namespace {
constexpr recipe::OptionRule kUsersOptions[] = {{"users", recipe::OptionKind::Mapping}};

// Every account text the rules refuse, and every problem of the stage's reader at a
// place the rules have not named already (a flag or key line of the wrong form); a
// non-mapping is the kind rule's.
std::vector<std::string> checkUsers(const recipe::Options& options) {
  auto it = options.find("users");
  if (it == options.end() || !it->second.asMap()) return {};
  auto problems = recipe::accountProblems(it->second);
  // Both name the place first ("users.users.NAME.FIELD: ..."): one fault, one line.
  auto placeOf = [](std::string_view p) { return p.substr(0, p.find(": ")); };
  const size_t fromRules = problems.size();
  for (auto& p : usersProblems(it->second)) {
    const std::string_view place = placeOf(std::string_view(p).substr(p.find(": ") + 2));
    bool named = false;
    for (size_t i = 0; i < fromRules && !named; ++i) {
      const std::string_view known = placeOf(problems[i]);
      named = place == known || (place.starts_with(known) && place.substr(known.size()).starts_with("["));
    }
    if (!named) problems.push_back(std::move(p));
  }
  for (auto& p : problems) p = "option users: " + p;
  return problems;
}
}  // namespace

const stage::StageRow kUsersRow{"org.millrace.debian.users", &runUsers, "users-completed", "users stage completed",
                         {kUsersOptions, &checkUsers}, stage::CacheRule::KeptInPrefix};

}  // namespace oak::system
