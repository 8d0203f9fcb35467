#include "base/error.h"

#include <cctype>
#include <cstring>

namespace oak::base {

std::string errnoText(int err) {
  // strerror's capital letter would read oddly in the middle of a chained message.
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

}  // namespace oak::base
