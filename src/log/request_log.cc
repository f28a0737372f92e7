/*
 * Turns a request's outcome into one line, info without an error and warn with one; log_request
 * passes it to log_event, so describe_request can be checked without any log.
 */
#include "log/request_log.h"

namespace zelto {

LogLine describe_request(std::string_view name, const std::optional<std::string>& error,
                         std::chrono::nanoseconds took) {
  const std::string request = "request " + std::string(name);
  if (!error) return {LogLevel::info, request + ": ok, " + describe_duration(took)};
  return {LogLevel::warn, request + " failed after " + describe_duration(took) + ": " + *error};
}

void log_request(std::string_view name, const std::optional<std::string>& error, std::chrono::nanoseconds took) {
  const LogLine line = describe_request(name, error, took);
  log_event(line.level, line.message);
}

}  // namespace zelto
