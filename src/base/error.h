#pragma once
// Errors are values: a message (causes included in its text), returned in std::expected.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace oak::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The whole text, causes included ("failed to x: failed to y: reason").
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "context: cause".
inline Error wrap(const Error& cause, std::string_view context) {
  return Error(fmt::format("{}: {}", context, cause.message()));
}
inline std::unexpected<Error> failWrap(const Error& cause, std::string_view context) {
  return std::unexpected(wrap(cause, context));
}

// The system's error for an operation on a path: "open PATH: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int err);
// The bare reason of an error number: "no such file or directory".
std::string errnoText(int err);

}  // namespace oak::base

// Early return of the error of a Result/Status expression (g++ 12 has no and_then).
#define OAK_CONCAT_INNER(a, b) a##b
#define OAK_CONCAT(a, b) OAK_CONCAT_INNER(a, b)
#define OAK_TRY(expr)                                              \
  do {                                                             \
    auto&& oak_try_result_ = (expr);                               \
    if (!oak_try_result_) return std::unexpected(oak_try_result_.error()); \
  } while (0)
// OAK_TRY_WRAP(expr, "context"): return "context: cause" on error.
#define OAK_TRY_WRAP(expr, context)                                                  \
  do {                                                                               \
    auto&& oak_try_result_ = (expr);                                                 \
    if (!oak_try_result_) return ::oak::base::failWrap(oak_try_result_.error(), (context)); \
  } while (0)
// OAK_ASSIGN(var, expr): declare var from a Result, or return its error.
#define OAK_ASSIGN(var, expr)                                             \
  auto OAK_CONCAT(oak_assign_, __LINE__) = (expr);                        \
  if (!OAK_CONCAT(oak_assign_, __LINE__))                                 \
    return std::unexpected(OAK_CONCAT(oak_assign_, __LINE__).error());    \
  var = std::move(*OAK_CONCAT(oak_assign_, __LINE__))
