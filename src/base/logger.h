#pragma once
// Levelled logger writing one line per entry to a file descriptor (standard error).

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace oak::base {

enum class Level { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// "error", "warning", "info", "debug".
std::string_view levelName(Level level);

class Logger {
 public:
  explicit Logger(Level level = Level::Info, int fd = 2);

  bool enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

  void log(Level level, std::string_view message) const;

  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Debug, f, std::forward<Args>(args)...);
  }

  // The two line formats, exposed for tests. `seconds` is the time since process start.
  static std::string terminalLine(Level level, long seconds, std::string_view message);
  static std::string keyValueLine(Level level, std::string_view time, std::string_view message);

 private:
  template <typename... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(level)) log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  Level level_;
  int fd_;
};

// Quotes a value the way the key=value format needs it (double quotes, backslash escapes), or returns it unchanged.
std::string quoteLogValue(std::string_view value);

// Local time in RFC 3339 form with whole seconds: "Z" for UTC, else "+hh:mm".
std::string rfc3339Now();
// A UTC time as RFC 3339 ("2027-01-04T17:30:00Z").
std::string rfc3339Utc(std::int64_t seconds);

}  // namespace oak::base
