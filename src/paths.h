// The daemon's fixed paths and the text helpers every subsystem shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelto {

inline constexpr std::string_view SOCKET_PATH = "/var/run/zeltovpn-helper.sock";
inline constexpr std::string_view STATE_DIR = "/Library/Application Support/ZeltoVPN";
inline constexpr std::string_view CONF_FILE = "/Library/Application Support/ZeltoVPN/zelto.conf";
inline constexpr std::string_view STATE_FILE = "/Library/Application Support/ZeltoVPN/state.json";
inline constexpr std::string_view TUN_NAME_FILE = "/Library/Application Support/ZeltoVPN/utun.name";
inline constexpr std::string_view TOOLS_DIR = "/Library/Application Support/ZeltoVPN/bin";

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends; `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// Removes White_Space characters at the start only.
std::string_view trim_start(std::string_view text);

// The maximal runs of non-White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Lines end at LF; a CR right before that LF goes with it; a final LF does not
// start a further, empty line. Text after the last LF is a line, CR and all.
std::vector<std::string_view> split_lines(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// UTF-8 decoding that puts one U+FFFD in place of each maximal ill-formed
// subpart; well-formed input comes back unchanged.
std::string to_text_lossy(std::string_view bytes);

// Parses an unsigned decimal: one optional leading '+', then one or more ASCII
// digits and nothing else, no larger than `max`. Fails on anything else.
bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& out);

}  // namespace zelto
