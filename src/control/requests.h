// The daemon's requests as one table: each row says how its command is
// recognised, what answers it and how the log shows it; dispatch and the
// log's counted names are made from the rows. A new request is one row and
// its handler.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "control/network_watch.h"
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

struct RequestRow {
  std::string_view name;
  Takes takes;
  // Carries the request out: `argument` is the configuration for
  // Takes::configuration, empty otherwise.
  Answer (*answer)(std::string_view argument, Following& following);
  Logged logged;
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
std::string serve_request(const Request& request, Following& following);

}  // namespace zelto
