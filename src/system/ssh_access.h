#pragma once
// SSH and sudo access of the users stage's accounts, and the host keys an image
// must not ship.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "stage/tree_writer.h"
#include "system/users_options.h"

namespace oak::system {

struct TreeAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The seven fields of the first whole line of an /etc/passwd text that names
// `name` (name:password:uid:gid:comment:home:shell); absent when none does.
std::optional<std::vector<std::string_view>> passwdFields(std::string_view passwd, std::string_view name);

// The account as the tree's own /etc/passwd records it.
base::Result<TreeAccount> lookupAccount(const stage::TreeWriter& tree, const std::string& name);

// What can be checked before any account is made: a sudo rule needs a name the
// sudoers grammar takes as a user name.
base::Status checkAccess(const std::string& name, const User& user);

// After the account exists: ~/.ssh/authorized_keys (directory 0700, file 0600,
// owned by the account) and a /etc/sudoers.d file (0440, checked by the tree's
// visudo when it has one).
base::Status applyAccess(const stage::TreeWriter& tree, const std::string& name, const User& user);

// When the tree has an SSH server: removes /etc/ssh/ssh_host_* (made when the
// package was installed, they would be shared by every machine from the image)
// and makes sure the keys are made on each machine's boot.
base::Status removeHostKeys(const stage::TreeWriter& tree);

}  // namespace oak::system
