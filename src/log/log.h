// The daemon's action log: one line per event on standard error, which
// launchd appends to the log file. A line is a UTC timestamp with
// milliseconds, a level word and the message; a control character inside the
// message is escaped, so one event is always one line.
//
// Writing never stops, slows or blocks the daemon: a line goes out in one
// write of at most MAX_LOG_LINE bytes and only when standard error can take it
// at once (a file on a full disk, a closed stream or a pipe nobody reads
// drops it); the next line that goes out is preceded by a count of the lines
// dropped. The file description of standard error is never changed:
// wireguard-go and the other children share it.
//
// Events that come often and change nothing are counted instead
// (log_counted); the counts go out on a line of their own at most once every
// COUNT_INTERVAL, when the next event arrives, so an idle daemon never wakes
// for them.
//
// Call only from the daemon's one thread, and only once its standard streams
// are open (server.cc). Never give it a key, a configuration's text, the
// contents of CONF_FILE, or what a client sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto {

enum class LogLevel { info, warn, error };

// The longest line written, line feed included: PIPE_BUF on macOS and the
// least POSIX allows. A write of at most PIPE_BUF bytes to a pipe is atomic,
// so it never mixes with another writer's bytes, and once poll has reported
// the pipe writable (macOS: PIPE_BUF bytes free) it does not block.
inline constexpr std::size_t MAX_LOG_LINE = 512;

// "2026-12-15T16:41:54.123Z info message\n", the message escaped. A message
// that would make the line longer than MAX_LOG_LINE is cut at a character and
// ends with " [cut N bytes]", N counting the message's bytes left out.
std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message);

// `text` as one line of valid UTF-8: a backslash doubled; LF, CR and tab as
// \n, \r and \t; every other byte below 0x20, 0x7F and each byte that is not
// part of well-formed UTF-8 as \xNN; the C1 controls and the line and
// paragraph separators (U+0080..U+009F, U+2028, U+2029) as \uNNNN.
std::string log_escape(std::string_view text);

// One line as it is to be logged, for a function that decides what to log
// apart from the call that logs it.
struct LogLine {
  LogLevel level = LogLevel::info;
  std::string message;

  bool operator==(const LogLine&) const = default;
};

void log_event(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) { log_event(LogLevel::info, message); }
inline void log_warn(std::string_view message) { log_event(LogLevel::warn, message); }
inline void log_error(std::string_view message) { log_event(LogLevel::error, message); }

// A command as the log shows it: the program and each argument, separated by
// blanks; an argument that is empty or holds anything but ASCII letters,
// digits and "@%+=:,./_-" in single quotes, a quote inside as '\''.
std::string describe_command(const std::string& program, const std::vector<std::string>& args);

// "0 ms", "999 ms", "1.000 s", "61.250 s".
std::string describe_duration(std::chrono::nanoseconds duration);

// ---- counted events ----

// Events are counted by name; the names are their callers' (the daemon's
// table of requests, the runner's queries), and each must be a text that
// lives as long as the process (a literal).
inline constexpr std::chrono::seconds COUNT_INTERVAL{60};

struct EventCounts {
  // Each name counted so far, in the order in which it was first counted,
  // with its count since the last count line (zero once that went out).
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;
  // When the last count line went out; nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> last_line;
};

// The count line due at `now`: some count is not zero and no count line went
// out in the last COUNT_INTERVAL: "counted: ping 3, status 2, unknown 1,
// unread 4, queries 7", the names whose count is zero left out.
std::optional<std::string> due_count_line(const EventCounts& counts, std::chrono::steady_clock::time_point now);

// Counts one event; writes the count line if one is due.
void log_counted(std::string_view name);

}  // namespace zelto
