// The daemon's action log: one line per event on standard error, which
// launchd appends to the log file. A line is a UTC timestamp with
// milliseconds, a level word and the message; a control character inside the
// message is escaped, so one event is always one line. A write that fails or
// would block is dropped: the log never stops or slows the daemon.
//
// Never give it a key, a configuration's text or the contents of CONF_FILE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

enum class LogLevel { info, warn, error };

// "2026-12-15T16:41:54.123Z info message\n", the message escaped.
std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message);

// `text` with every byte below 0x20 and 0x7F written as \n, \r, \t or \xNN,
// and a backslash doubled.
std::string log_escape(std::string_view text);

void log_event(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) { log_event(LogLevel::info, message); }
inline void log_warn(std::string_view message) { log_event(LogLevel::warn, message); }
inline void log_error(std::string_view message) { log_event(LogLevel::error, message); }

// A command as the log shows it: the program and each argument, an argument
// that is empty or holds a blank or a quote in single quotes.
std::string describe_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace zelto
