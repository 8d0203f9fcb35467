/*
 * Checks the cloud-init stage's options and turns them into a CloudInitOptions. There are two ways
 * of reporting: cloudUserProblems collects every fault of the default user, while
 * readCloudInitOptions returns an error at the first fault it meets. The reader calls
 * cloudUserProblems before it takes the user's fields, so both apply the same rules. An option
 * that is absent or null keeps its default.
 */
#include "system/cloud_init_options.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "recipe/accounts.h"
#include "recipe/options.h"
#include "recipe/validate.h"

namespace oak::system {

using namespace recipe;

namespace {

// A new field needs an entry here, a branch in the loop of cloudUserProblems and its name in that
// loop's error message; without the branch its value would be accepted unchecked.
constexpr std::array<std::string_view, 4> kUserFields{"name", "groups", "shell", "sudo"};

// A text of the user's entry: no line break or NUL (it goes into a YAML file and,
// for sudo, into a sudoers line), and for a shell or group no ':' of /etc/passwd.
void checkText(const Value& v, std::string_view at, AccountField field, std::vector<std::string>& out) {
  const std::string* text = v.asString();
  if (!text) {
    out.push_back(fmt::format("{}: expected a text, got {}", at, optionKindOf(v)));
    return;
  }
  if (auto st = checkAccountText(*text, field, at); !st) out.push_back(st.error().message());
}

}  // namespace

std::vector<std::string> defaultCloudDatasources() {
  return {"NoCloud", "ConfigDrive", "OpenStack", "Ec2", "GCE", "Azure"};
}

std::vector<std::string> cloudUserProblems(const Value& defaultUser) {
  std::vector<std::string> out;
  const Map* fields = defaultUser.asMap();
  // A value that is not a mapping yields no problems here, so an empty result alone does not prove
  // it usable; readCloudInitOptions tests for the mapping itself.
  if (!fields) return out;
  const auto name = fields->find("name");
  // A null name counts as absent. The name is checked outside the loop below because the loop sees
  // only keys that are there and could not notice a missing one.
  if (name == fields->end() || name->second.isNull()) {
    out.push_back("default_user.name: required");
  } else if (const std::string* text = name->second.asString()) {
    if (auto st = checkUserName(*text); !st) out.push_back(fmt::format("default_user.name: {}", st.error().message()));
  } else {
    out.push_back(fmt::format("default_user.name: expected a text, got {}", optionKindOf(name->second)));
  }
  for (const auto& [key, value] : *fields) {
    const std::string at = "default_user." + key;
    // A known key without a branch below is "name", already checked above.
    if (std::find(kUserFields.begin(), kUserFields.end(), key) == kUserFields.end()) {
      out.push_back(fmt::format("{}: unknown field (use name, groups, shell, sudo)", at));
    } else if (key == "groups") {
      const List* list = value.asList();
      if (!list) {
        out.push_back(fmt::format("{}: expected a list of texts, got {}", at, optionKindOf(value)));
        continue;
      }
      // Items are counted from 1 in messages: a bad second group is reported at
      // "default_user.groups item 2".
      for (size_t i = 0; i < list->size(); ++i)
        checkText((*list)[i], fmt::format("{} item {}", at, i + 1), AccountField::GroupName, out);
    } else if (key == "shell") {
      checkText(value, at, AccountField::PasswdField, out);
    } else if (key == "sudo") {
      checkText(value, at, AccountField::Line, out);
    }
  }
  return out;
}

base::Result<CloudInitOptions> readCloudInitOptions(const Map& options) {
  CloudInitOptions out;
  // The defaults go in first and are cleared once a list is given, so the recipe's list replaces
  // them and is not added to them.
  out.datasources = defaultCloudDatasources();
  if (auto it = options.find("datasources"); it != options.end() && !it->second.isNull()) {
    const List* list = it->second.asList();
    if (!list) return base::failf("datasources: expected a list of texts, got {}", optionKindOf(it->second));
    out.datasources.clear();
    for (const auto& item : *list) {
      const std::string* name = item.asString();
      if (!name || std::find(kCloudDatasources.begin(), kCloudDatasources.end(), *name) == kCloudDatasources.end())
        return base::failf("datasources: \"{}\" is not a datasource cloud-init knows",
                           name ? *name : formatValue(item));
      // Repeats are dropped and the first position is kept: Ec2, NoCloud, Ec2 becomes Ec2,
      // NoCloud.
      if (std::find(out.datasources.begin(), out.datasources.end(), *name) == out.datasources.end())
        out.datasources.push_back(*name);
    }
    // Reached only with an empty list in the recipe, since each accepted item leaves at least one
    // entry.
    if (out.datasources.empty()) return base::fail("datasources: the list is empty");
  }
  if (auto it = options.find("default_user"); it != options.end() && !it->second.isNull()) {
    const Map* fields = it->second.asMap();
    if (!fields) return base::failf("default_user: expected a mapping, got {}", optionKindOf(it->second));
    // This has to stay ahead of the reads below: name is dereferenced without a test, which holds
    // only because a missing or non-text name is a problem. Only the first problem is returned.
    if (auto problems = cloudUserProblems(it->second); !problems.empty()) return base::fail(problems.front());
    CloudUser user;
    user.name = *fields->at("name").asString();
    user.groups = stringListOr(*fields, "groups");
    // An absent shell or sudo becomes an empty text, which cloudConfigText takes as a sign to
    // leave the key out.
    user.shell = stringOr(*fields, "shell", "");
    user.sudo = stringOr(*fields, "sudo", "");
    out.defaultUser = std::move(user);
  }
  if (auto it = options.find("ssh_pwauth"); it != options.end() && !it->second.isNull()) {
    const bool* b = it->second.asBool();
    if (!b) return base::failf("ssh_pwauth: expected a boolean (true or false), got {}", optionKindOf(it->second));
    out.sshPwauth = *b;
  }
  return out;
}

}  // namespace oak::system
