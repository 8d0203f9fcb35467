#include "recipe/accounts.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace oak::recipe {
namespace {

constexpr size_t kMaxUserName = 32;

// A name may be shown, but a control character in it must not break the line.
std::string printable(std::string_view text) {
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
  for (size_t i = 1; ok && i < name.size(); ++i)
    ok = isNameChar(name[i]) || (name[i] == '$' && i + 1 == name.size());
  if (ok) return {};
  return base::failf(
      "user name \"{}\" is not valid: lower-case letters, digits, '_' and '-' (a final '$' allowed), starting with a "
      "letter or '_', at most {} characters",
      printable(name), kMaxUserName);
}

base::Status checkAccountText(std::string_view text, AccountField field, std::string_view where) {
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return base::failf("{}: must not contain a line break", where);
  if (text.find('\0') != std::string_view::npos) return base::failf("{}: must not contain a NUL character", where);
  if (field != AccountField::Password && text.find(':') != std::string_view::npos)
    return base::failf("{}: must not contain ':'", where);
  if (field == AccountField::GroupName && text.find(',') != std::string_view::npos)
    return base::failf("{}: must not contain ','", where);
  return {};
}

std::vector<std::string> accountProblems(const Value& usersOption) {
  std::vector<std::string> problems;
  auto note = [&problems](const base::Status& st) {
    if (!st) problems.push_back(st.error().message());
  };
  const Map* outer = usersOption.asMap();
  if (!outer) return problems;
  for (const auto& [outerKey, accountsValue] : *outer) {
    if (base::toLower(outerKey) != "users" || !accountsValue.asMap()) continue;
    for (const auto& [name, userValue] : *accountsValue.asMap()) {
      note(checkUserName(name));
      const Map* fields = userValue.asMap();
      if (!fields) continue;
      const std::string at = "users." + printable(name) + ".";
      for (const auto& [key, item] : *fields) {
        const std::string field = base::toLower(key);
        if (const std::string* text = item.asString()) {
          if (field == "password") note(checkAccountText(*text, AccountField::Password, at + key));
          else if (field == "shell" || field == "comment" || field == "home")
            note(checkAccountText(*text, AccountField::PasswdField, at + key));
        } else if (const List* groups = item.asList(); groups && field == "groups") {
          for (size_t i = 0; i < groups->size(); ++i)
            if (const std::string* group = (*groups)[i].asString())
              note(checkAccountText(*group, AccountField::GroupName, fmt::format("{}{}[{}]", at, key, i)));
        }
      }
    }
  }
  return problems;
}

}  // namespace oak::recipe
