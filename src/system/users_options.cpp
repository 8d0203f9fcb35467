#include "system/users_options.h"

#include <cmath>

#include "base/strings.h"
#include "recipe/accounts.h"
#include "system/network_options.h"

namespace oak::system {
namespace {

using recipe::Value;


// The causes name where the value sits and its kind, never the value itself:
// a mistyped password must not reach the error text.
base::Error wrongKind(const std::string& where, std::string_view expected, const Value& v) {
  return base::Error(fmt::format("{}: expected {}, got {}", where, expected, recipe::kindName(v)));
}

// Every mapping in the value must have string keys before any field is looked at,
// as a record cannot be made from a value whose keys are not all texts.
base::Status checkStringKeys(const Value& v, const std::string& where) {
  if (const auto* m = v.asMap()) {
    if (!v.stringKeys)
      return base::failf("{}: mapping has a key that is not a string (quote names that read as numbers)", where);
    for (const auto& [k, item] : *m) OAK_TRY(checkStringKeys(item, where + "." + k));
  } else if (const auto* l = v.asList()) {
    for (size_t i = 0; i < l->size(); ++i) OAK_TRY(checkStringKeys((*l)[i], fmt::format("{}[{}]", where, i)));
  }
  return {};
}

base::Status readText(const Value& v, const std::string& where, std::string& out) {
  if (v.isNull()) return {};
  const auto* s = v.asString();
  if (!s) return std::unexpected(wrongKind(where, "a string", v));
  out = *s;
  return {};
}

base::Status readId(const Value& v, const std::string& where, std::int64_t& out) {
  if (v.isNull()) return {};
  if (const auto* i = v.asInt()) {
    out = *i;
    return {};
  }
  // A whole number written as a float (1500.0) is still a whole number.
  if (const auto* d = v.asFloat(); d && std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2233720368547758e18 &&
                                   *d < 9.2233720368547758e18) {
    out = static_cast<std::int64_t>(*d);
    return {};
  }
  return std::unexpected(wrongKind(where, "an integer", v));
}

base::Status readGroups(const Value& v, const std::string& where, std::vector<std::string>& out) {
  if (v.isNull()) return {};
  const auto* l = v.asList();
  if (!l) return std::unexpected(wrongKind(where, "a list of strings", v));
  out.clear();
  for (size_t i = 0; i < l->size(); ++i) {
    std::string group;
    OAK_TRY(readText((*l)[i], fmt::format("{}[{}]", where, i), group));
    out.push_back(std::move(group));
  }
  return {};
}

// Every key line that is not one: several problems in one.
base::Status readKeys(const Value& v, const std::string& where, std::vector<std::string>& out) {
  OAK_TRY(readGroups(v, where, out));
  std::string bad;
  for (size_t i = 0; i < out.size(); ++i)
    if (auto st = checkSshPublicKey(out[i]); !st)
      bad += fmt::format("{}{}[{}]: {}", bad.empty() ? "" : "\n", where, i, st.error().message());
  if (!bad.empty()) return base::fail(bad);
  return {};
}

base::Status readFlag(const Value& v, const std::string& where, bool& out) {
  if (v.isNull()) return {};
  const bool* b = v.asBool();
  if (!b) return std::unexpected(wrongKind(where, "a boolean", v));
  out = *b;
  return {};
}

// Each field's problem is noted and the others are still read, so a check lists them all.
using Problems = std::vector<std::string>;
void note(Problems& problems, const base::Status& st) {
  if (!st) problems.push_back(st.error().message());
}

template <typename ReadField>
void readFields(const Value& v, const std::string& where, ReadField readField, Problems& problems) {
  if (v.isNull()) return;
  const auto* m = v.asMap();
  if (!m) return problems.push_back(wrongKind(where, "a mapping", v).message());
  for (const auto& [key, item] : *m) note(problems, readField(base::toLower(key), item, where + "." + key));
}

void readUser(const Value& v, const std::string& where, User& user, Problems& problems) {
  auto readField = [&](const std::string& field, const Value& item, const std::string& at) -> base::Status {
    if (field == "password") return readText(item, at, user.password);
    if (field == "shell") return readText(item, at, user.shell);
    if (field == "groups") return readGroups(item, at, user.groups);
    if (field == "uid") return readId(item, at, user.uid);
    if (field == "gid") return readId(item, at, user.gid);
    if (field == "home") return readText(item, at, user.home);
    if (field == "comment") return readText(item, at, user.comment);
    if (field == "ssh_authorized_keys") return readKeys(item, at, user.sshAuthorizedKeys);
    if (field == "sudo_nopasswd") return readFlag(item, at, user.sudoNoPasswd);
    return {};
  };
  readFields(v, where, readField, problems);
}

void readAccounts(const Value& v, const std::string& where, std::map<std::string, User>& users, Problems& problems) {
  if (v.isNull()) return;
  const auto* m = v.asMap();
  if (!m) return problems.push_back(wrongKind(where, "a mapping of account names", v).message());
  for (const auto& [name, item] : *m) {
    User user;
    readUser(item, where + "." + name, user, problems);
    users.insert_or_assign(name, std::move(user));
  }
}

// Every problem of the reader's own, one line each (a key line's problems one per key).
Problems readOptions(const Value& v, UsersOptions& out) {
  Problems problems;
  auto readField = [&](const std::string& field, const Value& item, const std::string& at) -> base::Status {
    if (field == "users") readAccounts(item, at, out.users, problems);
    return {};
  };
  readFields(v, "users", readField, problems);
  Problems lines;
  for (const auto& p : problems)
    for (auto line : base::splitLines(p)) lines.emplace_back(line);
  return lines;
}

}  // namespace

base::Result<UsersOptions> readUsersOptions(const recipe::Value& value) {
  if (auto st = checkStringKeys(value, "users"); !st) return base::failWrap(st.error(), "failed to marshal users data");
  UsersOptions options;
  if (auto problems = readOptions(value, options); !problems.empty())
    return base::failWrap(base::Error(problems.front()), "failed to parse users options");
  // The same rules as validate's, so a recipe that passes it is not refused here.
  if (auto problems = recipe::accountProblems(value); !problems.empty())
    return base::failWrap(base::Error(problems.front()), "invalid users options");
  return options;
}

std::vector<std::string> usersProblems(const recipe::Value& value) {
  if (auto st = checkStringKeys(value, "users"); !st) return {"failed to marshal users data: " + st.error().message()};
  UsersOptions options;
  auto problems = readOptions(value, options);
  for (auto& p : problems) p = "failed to parse users options: " + p;
  return problems;
}

}  // namespace oak::system
