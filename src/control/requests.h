// The daemon's requests as one table: each row says how its command is
// recognised, what answers it and how the log shows it; dispatch and the
// log's counted names are made from the rows. A new request is one row and
// its handler.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace zelto {

// A handler's answer: the reply text as it goes out, or the error text that
// the error reply carries (json_str). The outcome is logged from this, before
// it becomes JSON.
using Answer = Result<std::string>;

// How a request's command is recognised; the comparison is byte for byte,
// case-sensitive.
enum class Takes {
  nothing,        // the command is exactly the name ("ping")
  configuration,  // the name, one space (0x20) and at least one byte more: the
                  // configuration in request form ("up [Interface]\n...")
};

// How the log shows a request.
enum class Logged {
  counted,  // counted by name: polling must not fill the log
  listed,   // a line with its outcome and how long it took (a request that
            // changes the host); a configuration's text is never shown
};

// What a request leaves for the loop to do once it is served.
struct Aftermath {
  bool follow = false;         // a tunnel was brought up: follow it
  bool retry_takeover = false;  // services were left alone: try them again later
};

// Who serves a request, so that none waits on work it does not need
// (control/worker.h).
enum class Served {
  at_once,        // by the loop itself, without a tool
  by_status,      // by the status thread, beside whatever work runs
  as_change,      // by the worker, one at a time in arrival order; the
                  // round of following under way stops at its next command
};

struct RequestRow {
  std::string_view name;
  Takes takes;
  // Carries the request out: `argument` is the configuration for
  // Takes::configuration, empty otherwise.
  Answer (*answer)(std::string_view argument, Aftermath& after);
  Logged logged;
  Served served;
  // What the request's text alone refuses, decided by the loop before
  // following stops, so that a refused "up " leaves the running tunnel
  // followed; null when the text decides nothing.
  Status (*refusal)(std::string_view argument) = nullptr;
};

// Every request.
std::span<const RequestRow> requests();

// The names under which the log counts what is no request of the table.
inline constexpr std::string_view UNKNOWN_REQUEST_NAME = "unknown";
inline constexpr std::string_view UNREAD_REQUEST_NAME = "unread";

struct Request {
  const RequestRow* row = nullptr;  // null: no request matches (the empty command included)
  std::string_view argument;        // for Takes::configuration: the command after the name and its space

  std::string_view name() const { return row != nullptr ? row->name : std::string_view(); }
};

// The request that a trimmed command makes.
Request parse_request(std::string_view command);

// Carries out `request`, logs its outcome and gives back the reply line
// (without its line feed); a command that matched no row gets
// UNKNOWN_COMMAND_REPLY and is counted.
std::string serve_request(const Request& request, Aftermath& after);

// The error reply for what `request`'s row refuses from its text alone, its
// outcome logged as serve_request logs it; none when the text is accepted.
std::optional<std::string> refusal_reply(const Request& request);

}  // namespace zelto
