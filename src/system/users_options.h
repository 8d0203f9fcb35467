#pragma once
// Reads the users stage's "users" option value into UsersOptions: keys match the
// field names in any letter case, values must have the field's kind.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::system {

struct User {
  std::string password;
  std::string shell;
  std::vector<std::string> groups;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string home;
  std::string comment;
  std::vector<std::string> sshAuthorizedKeys;  // each checked as one OpenSSH public key line
  bool sudoNoPasswd = false;
};

struct UsersOptions {
  std::map<std::string, User> users;
};


// Errors: "failed to marshal users data: ..." for a mapping with a key that is not a
// string (anywhere in the value), "failed to parse users options: ..." for a value of
// the wrong kind, "invalid users options: ..." for a name or text the account rules
// refuse (recipe/accounts.h). A null value gives no accounts.
base::Result<UsersOptions> readUsersOptions(const recipe::Value& value);
// Every problem of the first two kinds that reader finds (it stops at the first), one
// line each; the account rules' own are recipe::accountProblems.
std::vector<std::string> usersProblems(const recipe::Value& value);

}  // namespace oak::system
