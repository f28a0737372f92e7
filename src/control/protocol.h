// The control protocol: one request line in, one JSON reply line out.
#pragma once

#include <string>
#include <string_view>

#include "exec/fd.h"

namespace zelto {

inline constexpr std::string_view OK_REPLY = R"({"ok":true})";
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

// The reply for a trimmed command: dispatches to status, down and up.
std::string reply_to(std::string_view command);

// Serves one accepted connection and closes it.
void handle(UniqueFd connection);

}  // namespace zelto
