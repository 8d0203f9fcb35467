/*
 * Checks the account texts of a users stage before they reach the account tools. accountProblems
 * walks the option from the "users" key to the accounts and then to their fields, matching each
 * field against the kAccountFields table and collecting messages instead of stopping at the first.
 * checkUserName and checkAccountText hold the rules for single texts and return a Status, so they
 * can also be used alone. Wrong kinds are reported here too, while null values are passed over.
 */
#include "recipe/accounts.h"

#include <fmt/format.h>

#include <cmath>

#include "base/strings.h"

namespace oak::recipe {
namespace {

constexpr size_t kMaxUserName = 32;

// A name may be shown, but a control character in it must not break the line.
std::string printable(std::string_view text) {
  // Bytes are read as unsigned: a signed char would make UTF-8 bytes negative, and the test below
  // 0x20 would escape them. A tab comes out as the four characters \x09.
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

bool isLowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isLowerOrUnderscore(c) || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

base::Status checkUserName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxUserName && isLowerOrUnderscore(name.front());
  // The first character was tested above, so the loop starts at 1. "app$" passes because the '$'
  // is last; "a$b" and a lone "$" fail.
  for (size_t i = 1; ok && i < name.size(); ++i)
    ok = isNameChar(name[i]) || (name[i] == '$' && i + 1 == name.size());
  if (ok) return {};
  return base::failf(
      "user name \"{}\" is not valid: lower-case letters, digits, '_' and '-' (a final '$' allowed), starting with a "
      "letter or '_', at most {} characters",
      printable(name), kMaxUserName);
}

base::Status checkAccountText(std::string_view text, AccountField field, std::string_view where) {
  // The messages carry only the field's place, because the text may be a password.
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return base::failf("{}: must not contain a line break", where);
  if (text.find('\0') != std::string_view::npos) return base::failf("{}: must not contain a NUL character", where);
  if (field != AccountField::Line && text.find(':') != std::string_view::npos)
    return base::failf("{}: must not contain ':'", where);
  // CreateUser joins the group names with commas for usermod, so a name "a,b" would turn into two
  // groups.
  if (field == AccountField::GroupName && text.find(',') != std::string_view::npos)
    return base::failf("{}: must not contain ','", where);
  return {};
}

namespace {

// The fields of one account as the users stage reads them (any letter case); one line
// per field, so a new field is one more entry.
enum class FieldKind { Text, TextList, WholeNumber };
struct AccountFieldRule {
  std::string_view name;
  FieldKind kind;
  AccountField text;  // the rule for the text (of each item, for a list)
};
// Names must be in lower case here, since keys are lowered before the comparison. The text rule of
// uid and gid is not read, because the WholeNumber branch does not use it.
constexpr AccountFieldRule kAccountFields[] = {
    {"password", FieldKind::Text, AccountField::Line},
    {"shell", FieldKind::Text, AccountField::PasswdField},
    {"home", FieldKind::Text, AccountField::PasswdField},
    {"comment", FieldKind::Text, AccountField::PasswdField},
    {"groups", FieldKind::TextList, AccountField::GroupName},
    {"uid", FieldKind::WholeNumber, AccountField::Line},
    {"gid", FieldKind::WholeNumber, AccountField::Line},
};

// Null would fall through to "a mapping", so callers rule it out first.
std::string_view kindOf(const Value& v) {
  if (v.asString()) return "a text";
  if (v.asBool()) return "a boolean";
  if (v.asInt() || v.asFloat()) return "a number";
  if (v.asList()) return "a list";
  return "a mapping";
}

// A float with no fraction is accepted: 1000.0 passes, while 1000.5, infinity and NaN do not.
bool isWholeNumber(const Value& v) {
  if (v.asInt()) return true;
  const double* d = v.asFloat();
  return d && std::isfinite(*d) && std::trunc(*d) == *d;
}

void checkField(const AccountFieldRule& rule, const Value& v, const std::string& at, std::vector<std::string>& out) {
  if (v.isNull()) return;
  auto note = [&out](const base::Status& st) {
    if (!st) out.push_back(st.error().message());
  };
  switch (rule.kind) {
    case FieldKind::Text:
      if (const std::string* text = v.asString()) note(checkAccountText(*text, rule.text, at));
      else out.push_back(fmt::format("{}: expected a text, got {}", at, kindOf(v)));
      return;
    case FieldKind::TextList: {
      const List* list = v.asList();
      if (!list) {
        out.push_back(fmt::format("{}: expected a list of texts, got {}", at, kindOf(v)));
        return;
      }
      // Items are checked one by one so that the message names the position, counted from 0, as in
      // "groups[1]". Null items are skipped.
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string item = fmt::format("{}[{}]", at, i);
        if (const std::string* text = (*list)[i].asString()) note(checkAccountText(*text, rule.text, item));
        else if (!(*list)[i].isNull()) out.push_back(fmt::format("{}: expected a text, got {}", item, kindOf((*list)[i])));
      }
      return;
    }
    case FieldKind::WholeNumber:
      if (!isWholeNumber(v)) out.push_back(fmt::format("{}: expected a whole number, got {}", at, kindOf(v)));
      return;
  }
}

}  // namespace

std::vector<std::string> accountProblems(const Value& usersOption) {
  std::vector<std::string> problems;
  const Map* outer = usersOption.asMap();
  if (!outer) return problems;
  for (const auto& [outerKey, accountsValue] : *outer) {
    // All keys are visited instead of looking one up, because "users" and "Users" both match and
    // may stand side by side.
    if (base::toLower(outerKey) != "users") continue;
    const Map* accounts = accountsValue.asMap();
    if (!accounts) {
      if (!accountsValue.isNull())
        problems.push_back(fmt::format("users.{}: expected a mapping of account names, got {}", outerKey,
                                       kindOf(accountsValue)));
      continue;
    }
    for (const auto& [name, userValue] : *accounts) {
      // A bad name does not end the check of its account, so the problems in its fields are listed
      // in the same run.
      if (auto st = checkUserName(name); !st) problems.push_back(st.error().message());
      // For an account bob under the key "users" this gives "users.users.bob", and a field adds
      // ".shell" to it.
      const std::string at = "users." + outerKey + "." + printable(name);
      const Map* fields = userValue.asMap();
      if (!fields) {
        if (!userValue.isNull()) problems.push_back(fmt::format("{}: expected a mapping, got {}", at, kindOf(userValue)));
        continue;
      }
      // A key that matches no rule is ignored; a matching one is reported in the spelling the
      // recipe uses.
      for (const auto& [key, item] : *fields)
        for (const auto& rule : kAccountFields)
          if (base::toLower(key) == rule.name) checkField(rule, item, at + "." + key, problems);
    }
  }
  return problems;
}

}  // namespace oak::recipe
