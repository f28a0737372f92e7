// The daemon's fixed paths and the text helpers every subsystem shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// Plain C strings: they go to system calls as they are and become std::string
// arguments without a wrapper.
inline constexpr char SOCKET_PATH[] = "/var/run/zeltovpn-helper.sock";
inline constexpr char STATE_DIR[] = "/Library/Application Support/ZeltoVPN";
inline constexpr char CONF_FILE[] = "/Library/Application Support/ZeltoVPN/zelto.conf";
inline constexpr char STATE_FILE[] = "/Library/Application Support/ZeltoVPN/state.json";
// Where the state record is written before it is renamed over STATE_FILE; a
// daemon killed mid-write leaves it behind.
inline constexpr char STATE_TEMP_FILE[] = "/Library/Application Support/ZeltoVPN/.state.json.tmp";
// What following the network needs beside STATE_FILE: the gateway of the
// endpoint host route and the tunnel's DNS servers (tunnel/follow.h).
inline constexpr char FOLLOW_FILE[] = "/Library/Application Support/ZeltoVPN/follow.txt";
inline constexpr char FOLLOW_TEMP_FILE[] = "/Library/Application Support/ZeltoVPN/.follow.txt.tmp";
inline constexpr char TUN_NAME_FILE[] = "/Library/Application Support/ZeltoVPN/utun.name";
inline constexpr char TOOLS_DIR[] = "/Library/Application Support/ZeltoVPN/bin";
// Where launchd sends the daemon's standard error (packaging/macos plist).
inline constexpr char LOG_DIR[] = "/Library/Logs/ZeltoVPN";
inline constexpr char LOG_FILE_NAME[] = "zeltovpn-helper.log";
inline constexpr char LOG_FILE[] = "/Library/Logs/ZeltoVPN/zeltovpn-helper.log";

// The system tools, always started by these absolute paths.
inline constexpr char CHOWN[] = "/usr/sbin/chown";
inline constexpr char IFCONFIG[] = "/sbin/ifconfig";
inline constexpr char NETWORKSETUP[] = "/usr/sbin/networksetup";
inline constexpr char PKILL[] = "/usr/bin/pkill";
inline constexpr char ROUTE[] = "/sbin/route";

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

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken; for an ill-formed subpart, its length
  bool valid;
};

// Decodes the character at `i` < s.size(). An ill-formed sequence is reported
// with the length of its maximal subpart, which is what a lossy decoder replaces.
Decoded decode_at(std::string_view s, std::size_t i);

// UTF-8 decoding that puts one U+FFFD in place of each maximal ill-formed
// subpart; well-formed input comes back unchanged.
std::string to_text_lossy(std::string_view bytes);

// Parses an unsigned decimal: one optional leading '+', then one or more ASCII
// digits and nothing else, no larger than `max`. Fails on anything else.
bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& out);

}  // namespace zelto
