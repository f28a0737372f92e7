#include "log/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/fd.h"
#include "base/text.h"
#include "log/log_file.h"

namespace zelto {
namespace {

// Room kept for " [cut N bytes]" when a message is cut.
constexpr std::size_t CUT_MARK_ROOM = 40;

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
  }
  return "info";
}

void append_hex_byte(std::string& out, unsigned char byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(HEX[byte >> 4]);
  out.push_back(HEX[byte & 0xF]);
}

bool breaks_lines(char32_t c) { return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Appends the escaped form of the character at `i`; the bytes it took.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte >= 0x80) {
    const Decoded d = decode_at(text, i);
    if (!d.valid) {
      // One byte at a time: the next one may begin a well-formed character.
      append_hex_byte(out, byte);
      return 1;
    }
    if (breaks_lines(d.code_point)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(d.code_point));
      out += escaped;
    } else {
      out.append(text.substr(i, d.length));
    }
    return d.length;
  }
  switch (byte) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        append_hex_byte(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
  }
  return 1;
}

std::string timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
  const int millis = static_cast<int>(since_epoch.count() % 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return stamp;
}

bool safe_in_command(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

std::string quoted_if_needed(const std::string& arg) {
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), safe_in_command)) return arg;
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

// ---- writing ----

struct LogState {
  EventCounts counts;
  std::uint64_t dropped = 0;  // lines not written whole since the last one that was
  bool line_open = false;     // the last write took only the start of its line
};

LogState& log_state() {
  static LogState state;
  return state;
}

// The worker, the status thread and the loop all log: one line at a time.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One write, only when standard error can take it now. True when all of
// `bytes` went out; a write that took only part leaves the line open.
bool write_now(LogState& state, std::string_view bytes) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (retry_eintr([&] { return ::poll(&p, 1, 0); }) != 1 || (p.revents & POLLOUT) == 0) return false;
  const ssize_t n = retry_eintr([&] { return ::write(STDERR_FILENO, bytes.data(), bytes.size()); });
  if (n > 0 && static_cast<std::size_t>(n) < bytes.size()) state.line_open = true;
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

bool write_line(LogState& state, std::string_view line) {
  // A line cut short (a disk that filled up mid-write) is ended first, so
  // that the next event does not run on in it.
  if (state.line_open) {
    if (!write_now(state, "\n")) return false;
    state.line_open = false;
  }
  return write_now(state, line);
}

void emit(LogState& state, LogLevel level, std::string_view message, std::chrono::system_clock::time_point now) {
  // The note goes first, into the file the line goes to; a move or refusal is
  // noted once, so this calls itself at most once.
  if (const std::optional<LogNote> note = move_to_new_log_file()) emit(state, note->level, note->text, now);
  if (state.dropped > 0) {
    const std::string lost = std::to_string(state.dropped) + " log lines could not be written";
    if (!write_line(state, format_log_line(now, LogLevel::warn, lost))) {
      ++state.dropped;
      return;
    }
    state.dropped = 0;
  }
  if (!write_line(state, format_log_line(now, level, message))) ++state.dropped;
}

void emit_due_counts(LogState& state, std::chrono::steady_clock::time_point now) {
  const std::optional<std::string> line = due_count_line(state.counts, now);
  if (!line) return;
  emit(state, LogLevel::info, *line, std::chrono::system_clock::now());
  for (auto& [name, count] : state.counts.counts) count = 0;
  state.counts.last_line = now;
}

}  // namespace

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += append_escaped(out, text, i);
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message) {
  std::string line = timestamp(when);
  line.push_back(' ');
  line += level_word(level);
  line.push_back(' ');
  const std::size_t limit = MAX_LOG_LINE - 1;  // the line feed
  // Where the message can still be cut with room for the mark after it.
  std::size_t cut_at = 0;
  std::size_t cut_size = line.size();
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t before = line.size();
    const std::size_t taken = append_escaped(line, message, i);
    if (line.size() > limit) {
      line.resize(before);
      break;
    }
    i += taken;
    if (line.size() + CUT_MARK_ROOM <= limit) {
      cut_at = i;
      cut_size = line.size();
    }
  }
  if (i < message.size()) {
    line.resize(cut_size);
    line += " [cut " + std::to_string(message.size() - cut_at) + " bytes]";
  }
  line.push_back('\n');
  return line;
}

void log_event(LogLevel level, std::string_view message) {
  const std::lock_guard lock(log_mutex());
  LogState& state = log_state();
  emit_due_counts(state, std::chrono::steady_clock::now());
  emit(state, level, message, std::chrono::system_clock::now());
}

std::string describe_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = quoted_if_needed(program);
  for (const std::string& arg : args) {
    out.push_back(' ');
    out += quoted_if_needed(arg);
  }
  return out;
}

std::string describe_duration(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

std::optional<std::string> due_count_line(const EventCounts& counts, std::chrono::steady_clock::time_point now) {
  if (counts.last_line && now - *counts.last_line < COUNT_INTERVAL) return std::nullopt;
  std::string line;
  for (const auto& [name, count] : counts.counts) {
    if (count == 0) continue;
    line += line.empty() ? "counted: " : ", ";
    line += name;
    line += ' ';
    line += std::to_string(count);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

void log_counted(std::string_view name) {
  const std::lock_guard lock(log_mutex());
  LogState& state = log_state();
  auto& counts = state.counts.counts;
  const auto counted = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
  if (counted == counts.end()) {
    counts.emplace_back(name, 1);
  } else {
    ++counted->second;
  }
  emit_due_counts(state, std::chrono::steady_clock::now());
}

}  // namespace zelto
