/*
 * Formats log entries and writes them to a descriptor, choosing the form anew for each entry: a
 * coloured, padded line when the descriptor is a terminal, else a key=value line. The message goes
 * through terminalSafe on the first path and quoteLogValue on the second. The level check comes
 * before any of this, so a disabled entry costs no formatting here.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/strings.h"
#include "base/terminal_text.h"

namespace oak::base {
namespace {

// Set during static initialisation, and on the steady clock, so that setting the system time does
// not disturb the elapsed seconds.
const auto kProcessStart = std::chrono::steady_clock::now();

std::string_view shortName(Level level) {
  switch (level) {
    case Level::Error: return "ERRO";
    case Level::Warning: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
  }
  return "INFO";
}

int colour(Level level) {
  switch (level) {
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Info: return 36;
    case Level::Debug: return 37;
  }
  return 36;
}

bool plainLogChar(unsigned char c) {
  // Any other byte, such as a space, '=' or a colon, makes quoteLogValue add quotes. The unsigned
  // parameter matters: isalnum is undefined for negative values other than EOF.
  return std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '+' || c == '@' || c == '^' || c == '_';
}

// Characters in the text; a byte that starts no valid sequence counts as one.
size_t utf8Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t len = decodeUtf8(text, i).length;
    // Stepping one byte over a broken sequence keeps the loop moving.
    i += len == 0 ? 1 : len;
  }
  return count;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The line is given up silently, since log has no result to report a failure with.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "info";
}

Logger::Logger(Level level, int fd) : level_(level), fd_(fd) {}

std::string Logger::terminalLine(Level level, long seconds, std::string_view message) {
  // One trailing newline is dropped, as the format ends the line itself.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // A message may quote what a registry, an image or a host program said.
  const std::string text = terminalSafe(message, TextLines::Many);
  // The padding counts characters, not display columns: a wide character counts once.
  size_t width = utf8Length(text);
  // Ten characters get 34 spaces; 44 or more get none. The comparison keeps the unsigned
  // subtraction from wrapping round.
  std::string padding(width < 44 ? 44 - width : 0, ' ');
  return fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {}{} \n", colour(level), shortName(level), seconds, text, padding);
}

std::string Logger::keyValueLine(Level level, std::string_view time, std::string_view message) {
  // An RFC 3339 time contains colons, so it comes out in quotes.
  return fmt::format("time={} level={} msg={}\n", quoteLogValue(time), levelName(level), quoteLogValue(message));
}

void Logger::log(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line;
  if (::isatty(fd_)) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart);
    line = terminalLine(level, static_cast<long>(elapsed.count()), message);
  } else {
    line = keyValueLine(level, rfc3339Now(), message);
  }
  writeAll(fd_, line);  // one write per line keeps the three loggers' lines whole
}

std::string quoteLogValue(std::string_view value) {
  bool plain = true;
  for (unsigned char c : value) {
    if (!plainLogChar(c)) {
      plain = false;
      break;
    }
  }
  // An empty value also ends here and stays unquoted.
  if (plain) return std::string(value);
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    size_t len = decodeUtf8(value, i).length;
    // Lengths of 0 and 1, a broken byte or plain ASCII, fall through to the switch, which handles
    // a single byte.
    if (len > 1) {
      out.append(value, i, len);  // well-formed UTF-8 passes unchanged
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters and stray bytes of broken UTF-8 keep the line readable as \xNN.
        if (c < 0x20 || c >= 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string rfc3339Utc(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // Seconds east of UTC, with daylight saving included.
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is printed apart, so the division needs a positive number: -12600 becomes '-' and
  // 12600, giving "-03:30".
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace oak::base
