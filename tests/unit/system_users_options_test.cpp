// Reading the users stage's "users" option into UsersOptions, from real recipe YAML.
#include <gtest/gtest.h>

#include "system/users_options.h"
#include "recipe/recipe.h"

using oak::system::readUsersOptions;
using oak::system::UsersOptions;

namespace {

// The "users" option of a one-stage recipe whose options are `optionsYaml` (indented by 6).
oak::recipe::Value usersOption(const std::string& optionsYaml) {
  // The argument is pasted in right below "options:" and "output:" follows at column zero, so it
  // must end with a line break; without one, "output:" would be glued to its last line.
  std::string yaml = "name: t\nbase-image: img\nstages:\n  - type: org.millrace.debian.users\n    options:\n" +
                     optionsYaml + "output:\n  formats: [raw]\n";
  auto recipe = oak::recipe::parseRecipe(yaml);
  // ASSERT_* needs a function returning void, so this helper records the failure with ADD_FAILURE
  // and hands back a default Value. The calling test goes on, but it already counts as failed.
  if (!recipe) {
    ADD_FAILURE() << recipe.error().message();
    return {};
  }
  auto& options = recipe->stages.at(0).options;
  auto it = options.find("users");
  // A key with a null value, as in "users:", must still be found here. Only an option that is
  // absent altogether is a mistake in the test's own YAML.
  if (it == options.end()) {
    ADD_FAILURE() << "no users option";
    return {};
  }
  return it->second;
}

}  // namespace

// The helper looks up the outer "users" by its exact spelling, so the letter case varies from the
// inner "Users" downwards. An unknown field is skipped without an error.
TEST(UsersOptionsReading, FieldsMatchInAnyLetterCase) {
  auto options = readUsersOptions(usersOption(R"(      users:
        Users:
          alice:
            PASSWORD: "s3cret $x"
            shell: /bin/zsh
            Groups: [sudo, adm]
            uid: 1500
            GID: 1600
            home: /srv/alice
            Comment: Alice A.
            unknown_key: ignored
          bob:
            uid: 2000.0
          carol:
)"));
  // ASSERT stops the test before the result is dereferenced below. The streamed text is evaluated
  // only when the check fails, so error() is not called on a successful result.
  ASSERT_TRUE(options) << options.error().message();
  ASSERT_EQ(options->users.size(), 3u);
  const auto& a = options->users.at("alice");
  // The blank and the dollar sign come through as written; nothing is expanded.
  EXPECT_EQ(a.password, "s3cret $x");
  EXPECT_EQ(a.shell, "/bin/zsh");
  EXPECT_EQ(a.groups, (std::vector<std::string>{"sudo", "adm"}));
  EXPECT_EQ(a.uid, 1500);
  EXPECT_EQ(a.gid, 1600);
  EXPECT_EQ(a.home, "/srv/alice");
  EXPECT_EQ(a.comment, "Alice A.");
  // The fraction decides, not the notation: 2000.0 reads as 2000, while the 1.5 in
  // WrongKindsFailWithoutShowingTheValue is refused.
  EXPECT_EQ(options->users.at("bob").uid, 2000) << "a whole number written as a float";
  // Bob gives no gid, and a number left out reads as 0.
  EXPECT_EQ(options->users.at("bob").gid, 0);
  const auto& c = options->users.at("carol");
  EXPECT_TRUE(c.password.empty() && c.shell.empty() && c.groups.empty() && c.uid == 0) << "null account: all empty";
}

// Having no accounts is a success with an empty result, not an error. Accounts are read only from
// the "users" field inside the "users" option, so alice and her uid are passed over here.
TEST(UsersOptionsReading, ShapesWithoutAccounts) {
  // One level of "users" only: the account names are unknown keys of the record.
  auto oneLevel = readUsersOptions(usersOption("      users:\n        alice:\n          uid: 1500\n"));
  ASSERT_TRUE(oneLevel) << oneLevel.error().message();
  EXPECT_TRUE(oneLevel->users.empty());

  // Null counts as empty at both levels, whether written as nothing or as a tilde. A scalar or a
  // list in the same place is an error, as the next test shows.
  for (const char* yaml : {"      users:\n", "      users: ~\n", "      users:\n        users:\n", "      users: {}\n"}) {
    auto options = readUsersOptions(usersOption(yaml));
    ASSERT_TRUE(options) << yaml << options.error().message();
    EXPECT_TRUE(options->users.empty()) << yaml;
  }
}

// The message gives the path to the bad value, the kind expected and the kind found. List
// positions count from zero: in [sudo, 7] the 7 is groups[1].
TEST(UsersOptionsReading, WrongKindsFailWithoutShowingTheValue) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Kinds are not converted into each other: a quoted "1500" is no uid, an unquoted 123456 is no
  // password, and a single string does not pass for a list of one group.
  const Case cases[] = {
      {"      users: alice\n", "failed to parse users options: users: expected a mapping, got a string"},
      {"      users: [alice]\n", "failed to parse users options: users: expected a mapping, got a list"},
      {"      users:\n        users: [alice]\n",
       "failed to parse users options: users.users: expected a mapping of account names, got a list"},
      {"      users:\n        users:\n          alice: true\n",
       "failed to parse users options: users.users.alice: expected a mapping, got a boolean"},
      {"      users:\n        users:\n          alice:\n            uid: \"1500\"\n",
       "failed to parse users options: users.users.alice.uid: expected an integer, got a string"},
      {"      users:\n        users:\n          alice:\n            gid: 1.5\n",
       "failed to parse users options: users.users.alice.gid: expected an integer, got a number"},
      {"      users:\n        users:\n          alice:\n            password: 123456\n",
       "failed to parse users options: users.users.alice.password: expected a string, got an integer"},
      {"      users:\n        users:\n          alice:\n            groups: sudo\n",
       "failed to parse users options: users.users.alice.groups: expected a list of strings, got a string"},
      {"      users:\n        users:\n          alice:\n            groups: [sudo, 7]\n",
       "failed to parse users options: users.users.alice.groups[1]: expected a string, got an integer"},
  };
  for (const auto& c : cases) {
    auto options = readUsersOptions(usersOption(c.yaml));
    ASSERT_FALSE(options) << c.yaml;
    EXPECT_EQ(options.error().message(), c.message);
    // The password case is the one that carries 123456. This states the rule by itself, so it
    // still holds if the expected texts above are reworded.
    EXPECT_EQ(options.error().message().find("123456"), std::string::npos);
  }
}

// The key check covers the whole option, not just the fields that are read: the third case fails
// on a key in a list below "extra", a field that would otherwise be skipped.
TEST(UsersOptionsReading, NonStringKeysCannotBeMarshalled) {
  // An account name the YAML reader takes as a number, and a numeric key deeper down.
  for (const char* yaml : {"      users:\n        users:\n          1000:\n            shell: /bin/sh\n",
                           "      users:\n        users:\n          alice:\n            7: x\n",
                           "      users:\n        extra:\n          - 1: x\n"}) {
    auto options = readUsersOptions(usersOption(yaml));
    ASSERT_FALSE(options) << yaml;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(options.error().message().rfind("failed to marshal users data: ", 0), 0u) << options.error().message();
    EXPECT_NE(options.error().message().find("not a string"), std::string::npos) << options.error().message();
  }
}

// The account rules: Debian's user-name rule and texts that would break chpasswd's
// input or a field of /etc/passwd and /etc/group. The refused text never shows.
TEST(UsersOptionsReading, AccountRulesRefuseBeforeAnythingRuns) {
  struct Case {
    // The loop puts the ten blanks before the first line only; the lines after it carry their own
    // twelve.
    const char* yaml;     // the account, indented by 10
    const char* message;  // "" for accepted
  };
  // The longest name accepted has 32 characters, and the same name with one more is refused. A
  // dollar sign may end a name but not stand inside it. A password may hold ':' and ',', while a
  // comment refuses ':' and a group refuses both. Escapes pass through C++ first and YAML second:
  // "ro\\not" reaches YAML as ro\not, which it reads as "ro", a line break and "ot".
  const Case cases[] = {
      {"alice:\n            password: a:b,c\n", ""},
      {"_svc-1$:\n            shell: /bin/sh\n", ""},
      {"abcdefghijabcdefghijabcdefghij12:\n            uid: 5\n", ""},
      {"abcdefghijabcdefghijabcdefghij123:\n            uid: 5\n", "user name \"abcdefghijabcdefghijabcdefghij123\" is not valid"},
      {"Alice:\n            uid: 5\n", "user name \"Alice\" is not valid"},
      {"1bob:\n            uid: 5\n", "user name \"1bob\" is not valid"},
      {"\"a:b\":\n            uid: 5\n", "user name \"a:b\" is not valid"},
      {"\"a$b\":\n            uid: 5\n", "user name \"a$b\" is not valid"},
      {"\"ro\\not\":\n            uid: 5\n", "user name \"ro\\not\" is not valid"},
      {"alice:\n            password: \"pw-line1\\nroot:NEWROOT\"\n", "users.users.alice.password: must not contain a line break"},
      {"alice:\n            password: \"pw\\0x\"\n", "users.users.alice.password: must not contain a NUL character"},
      {"alice:\n            comment: \"A:B\"\n", "users.users.alice.comment: must not contain ':'"},
      {"alice:\n            shell: \"/bin/sh\\n\"\n", "users.users.alice.shell: must not contain a line break"},
      {"alice:\n            groups: [sudo, \"adm,root\"]\n", "users.users.alice.groups[1]: must not contain ','"},
      {"alice:\n            groups: [\"x:0\"]\n", "users.users.alice.groups[0]: must not contain ':'"},
  };
  for (const auto& c : cases) {
    auto read = readUsersOptions(usersOption(std::string("      users:\n        users:\n          ") + c.yaml));
    // Accepted cases leave the loop body here, since the checks below need an error to look at.
    if (*c.message == '\0') {
      EXPECT_TRUE(read.has_value()) << c.yaml << ": " << read.error().message();
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.yaml;
    const std::string& message = read.error().message();
    // Only the start of the message is compared, so it may go on after the reason given in the
    // case.
    EXPECT_EQ(message.rfind(std::string("invalid users options: ") + c.message, 0), 0u) << message;
    EXPECT_EQ(message.find("NEWROOT"), std::string::npos) << message;
    // A refused name is quoted in the message, so its line break has to appear escaped, as
    // backslash and n, to keep the message on one line.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}
