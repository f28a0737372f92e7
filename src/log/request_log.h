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

#include "log/log.h"

namespace zelto {

// "request down: ok, 12 ms" or, a warning, "request up failed after 3.100 s: <error>".
LogLine describe_request(std::string_view name, const std::optional<std::string>& error, std::chrono::nanoseconds took);

// Logs a request that gets a line of its own; `error` is its error text, if
// it failed, already without anything of a configuration (the caller's
// redaction: the log knows nothing of configurations).
void log_request(std::string_view name, const std::optional<std::string>& error, std::chrono::nanoseconds took);

}  // namespace zelto
