// Requests as the log shows them. One that changes the host ("up ", "down")
// gets a line of its own with its outcome; "ping", "status", a line that is no
// request and one dropped unread are only counted (log_counted), so that
// neither a client's polling nor a flood fills the log. The text of an "up "
// is never logged, and neither is anything of it that an error text quotes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zelto {

// What `redacted` reads of a text at most: more than a log line can show.
inline constexpr std::size_t MAX_REDACTED_INPUT = 2 * MAX_LOG_LINE;
// Shorter parts of a configuration are not hidden: they cannot be a secret,
// and hiding them would blank out half of any error text.
inline constexpr std::size_t MIN_HIDDEN_LENGTH = 4;

// What of a configuration in request form (lines joined by the two characters
// backslash and "n") an error text may quote, as a tool would quote it: each
// line trimmed, with and without its blanks and its comment; each value after
// "=", whole and split at commas. Only those of MIN_HIDDEN_LENGTH bytes or
// more. `config` must be valid UTF-8, as every request line is.
std::vector<std::string> configuration_parts(std::string_view config);

// The first MAX_REDACTED_INPUT bytes of `text` with each occurrence of any of
// `hidden` (the longest first) as "[hidden]", and "..." when text was left out.
std::string redacted(std::string_view text, const std::vector<std::string>& hidden);

// "request down: ok, 12 ms" or, a warning, "request up failed after 3.100 s: <error>".
LogLine describe_request(std::string_view name, const std::optional<std::string>& error, std::chrono::nanoseconds took);

// Logs a request that gets a line of its own; `error` is its error text, if
// it failed, shown without anything of `sent_config`.
void log_request(std::string_view name, const std::optional<std::string>& error, std::string_view sent_config,
                 std::chrono::nanoseconds took);

}  // namespace zelto
