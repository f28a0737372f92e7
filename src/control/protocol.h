// The control protocol: one request line in, one JSON reply line out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace zelto {

inline constexpr std::string_view OK_REPLY = R"({"ok":true})";
// {"ok":false,"error":"неизвестная команда"}: error_reply of UNKNOWN_COMMAND_TEXT (fixed_texts.h).
inline constexpr std::string_view UNKNOWN_COMMAND_REPLY = R"({"ok":false,"error":"неизвестная команда"})";

// A request line longer than this, or one not complete within the read
// deadline, is dropped without a reply.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
inline constexpr int READ_DEADLINE_SECONDS = 10;
inline constexpr int WRITE_DEADLINE_SECONDS = 10;

// JSON string of `text`, quotes included: '"' and '\' escaped, U+0000..U+001F
// each a blank, everything else as it is.
std::string json_str(std::string_view text);

std::string error_reply(std::string_view error_text);

// The command of a request line: absent when the bytes are not UTF-8,
// otherwise the line trimmed of white space at both ends.
std::optional<std::string_view> command_of(std::string_view line);

// An accepted connection whose request line has arrived.
struct IncomingRequest {
  UniqueFd connection;  // replies are written here
  UniqueFd reader;      // the duplicate the line was read from
  std::string command;  // the line, trimmed
};

// Reads the request line of an accepted connection. Absent when no reply is
// due (the line could not be read, or is not UTF-8); the connection is then
// closed.
std::optional<IncomingRequest> read_request(UniqueFd connection);

// Writes `reply` and a line feed, then closes the connection.
void send_reply(IncomingRequest request, std::string_view reply);

}  // namespace zelto
