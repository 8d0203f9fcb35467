#pragma once
// The rules for account texts, shared by the users stage and validate: a text that
// would break a line of chpasswd's input or a field of /etc/passwd or /etc/group is
// refused before anything runs. Errors name the field, never the text itself.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/value.h"

namespace oak::recipe {

// Debian's rule for user names: ^[a-z_][a-z0-9_-]*[$]?$, 1 to 32 characters.
base::Status checkUserName(std::string_view name);

// No text has a line break or NUL. A Line (a password: chpasswd splits at the first ':')
// may hold anything else, a field of /etc/passwd (comment, shell, home) no ':', and a
// group name neither ':' nor ','.
enum class AccountField { Line, PasswdField, GroupName };
base::Status checkAccountText(std::string_view text, AccountField field, std::string_view where);

// Every account name and text in a users stage's "users" option, as the stage reads it
// (keys in any letter case); one problem per entry, in order. Values of the wrong kind
// are left to the option's kind check.
std::vector<std::string> accountProblems(const Value& usersOption);

}  // namespace oak::recipe
