#pragma once
// Reads the users stage's "users" option value into UsersOptions: keys match the
// field names in any letter case, values must have the field's kind.

#include "base/error.h"
#include "packages/package_manager.h"
#include "recipe/value.h"

namespace oak::packages {

// Errors: "failed to marshal users data: ..." for a mapping with a key that is not a
// string (anywhere in the value), "failed to parse users options: ..." for a value of
// the wrong kind. A null value gives no accounts.
base::Result<UsersOptions> readUsersOptions(const recipe::Value& value);

}  // namespace oak::packages
