#include "log/log.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace zelto {
namespace {

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
  }
  return "info";
}

std::string quoted_if_needed(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" '\"") == std::string::npos) return arg;
  std::string out = "'";
  for (const char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string log_escape(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
  const int millis = static_cast<int>(since_epoch.count() % 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  std::string line = stamp;
  line.push_back(' ');
  line += level_word(level);
  line.push_back(' ');
  line += log_escape(message);
  line.push_back('\n');
  return line;
}

// One write, only when standard error can take it now; whatever it does not
// take is dropped rather than waited for.
void log_event(LogLevel level, std::string_view message) {
  const std::string line = format_log_line(std::chrono::system_clock::now(), level, message);
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string describe_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = quoted_if_needed(program);
  for (const std::string& arg : args) {
    out.push_back(' ');
    out += quoted_if_needed(arg);
  }
  return out;
}

}  // namespace zelto
