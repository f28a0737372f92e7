// The client side of the control protocol, for zeltovpnctl: building the
// "up " request from a configuration file, reading the fixed reply shapes and
// putting the status into words. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace zelto {

// The "up " request line, without its final line feed, that carries
// `conf_text` with each line feed written as backslash and "n", leaving out
// what changes nothing that the daemon applies or wg loads: a leading UTF-8
// byte-order mark, comment lines (# after leading white space) and the lines
// the daemon drops (PreUp, PostUp, PreDown, PostDown, SaveConfig, matched as
// the daemon matches keys: an ASCII case-insensitive prefix after leading
// white space), each with its line ending. White space at the very end, which
// the daemon would trim from the line, is kept by one more escaped line break.
// Fails with the reason, naming the line by its number in `conf_text`, when a
// kept line would not reach the daemon exactly: not UTF-8, a NUL, a
// backslash-n pair of its own (it would become a line break), a carriage
// return that does not end a line. Fails too for an empty text, one with
// nothing kept, or a request line (without its line feed) over MAX_REQUEST_BYTES.
Result<std::string> up_request(std::string_view conf_text);

// "{"ok":true}" gives Ok; "{"ok":false,"error":"..."}" gives an Error with the
// daemon's text, unescaped. Any other reply is an Error that quotes it.
Status parse_ok_reply(std::string_view reply);

struct TunnelStatus {
  bool up = false;
  std::uint64_t handshake = 0;  // Unix seconds of the latest handshake, 0 for never
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;

  bool operator==(const TunnelStatus&) const = default;
};

// The two "status" reply shapes; any other reply is an Error that quotes it.
Result<TunnelStatus> parse_status_reply(std::string_view reply);

// 0 B, 1023 B, 1.0 KiB, 9.9 KiB, 310 KiB, 1.2 MiB ... up to EiB: one decimal
// below ten, whole numbers from ten on.
std::string format_bytes(std::uint64_t bytes);

struct KillSwitchStatus {
  bool on = false;
  bool blocking = false;  // the block is in force now

  bool operator==(const KillSwitchStatus&) const = default;
};

// {"on":B,"blocking":B}; any other reply is an Error that quotes it.
Result<KillSwitchStatus> parse_kill_switch_reply(std::string_view reply);

// "kill switch on · blocking", "kill switch on · not blocking (no tunnel
// yet)", "kill switch off", "kill switch off · still blocking".
std::string kill_switch_line(const KillSwitchStatus& status);

// 12 s, 4 min 10 s, 2 h 5 min, 3 d 4 h.
std::string format_duration(std::uint64_t seconds);

// "up · handshake 12 s ago · received 1.2 MiB · sent 310 KiB", "up · no
// handshake yet · ...", or "down". `now` is Unix seconds; a handshake stamped
// after `now` (clock step) counts as 0 s ago.
std::string status_line(const TunnelStatus& status, std::uint64_t now);

}  // namespace zelto
