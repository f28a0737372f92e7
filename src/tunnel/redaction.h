// What of an "up " configuration an error text may quote, so that the log
// shows the error without it. The parts are read with classify_line, the one
// reading of a configuration line.
#pragma once

#include <cstddef>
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
// "=", whole and split at commas, with and without its blanks. Only those of
// MIN_HIDDEN_LENGTH bytes or more. `config` must be valid UTF-8, as every
// request line is.
std::vector<std::string> configuration_parts(std::string_view config);

// The first MAX_REDACTED_INPUT bytes of `text` with each occurrence of any of
// `hidden` (the longest first) as "[hidden]", and "..." when text was left out.
// Linear in the bytes of `hidden` and of `text`, plus one hash look-up per
// position read and distinct length of the parts that can occur in `text`.
std::string redacted(std::string_view text, const std::vector<std::string>& hidden);

// `error` without anything of `config` (request form), for the log: what
// `redacted` shows with configuration_parts(config), without ever holding the
// parts that cannot occur in `error`.
std::string redacted_error(std::string_view error, std::string_view config);

}  // namespace zelto
