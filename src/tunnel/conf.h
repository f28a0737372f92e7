// The tunnel configuration carried by "up ": its request form, the parsed
// record, and the filtered text handed to `wg setconf`. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zelto {

struct Conf {
  std::vector<std::string> wg_lines = {};  // raw lines passed on to wg, in order
  // The values of the keys the daemon takes itself end at the first "#", as
  // wg reads every value; list entries are split at commas and white space,
  // and empty pieces are skipped.
  std::vector<std::string> addresses = {};
  std::vector<std::string> dns = {};  // servers and search domains, as written
  std::optional<std::uint32_t> mtu = {};
  std::optional<std::string> endpoint_host = {};
  std::optional<std::string> table = {};  // the value of the last Table line; absent without one

  bool operator==(const Conf&) const = default;
};

// Each non-overlapping backslash-"n" pair becomes one LF; nothing else changes.
std::string unescape_request(std::string_view request_form);

Conf parse_conf(std::string_view text);

// True for a line that parse_conf drops whole (a hook or SaveConfig key): the
// client leaves such lines out of what it sends.
bool is_dropped_line(std::string_view line);

// Each address and each DNS entry costs the bring-up a command while every
// other client waits; a configuration past these is refused whole.
inline constexpr std::size_t MAX_ADDRESSES = 64;
inline constexpr std::size_t MAX_DNS_SERVERS = 64;

// "слишком много адресов в конфигурации" or "слишком много DNS-серверов в
// конфигурации" for a configuration past the limits above.
Status check_limits(const Conf& conf);

// "нулевой байт в конфигурации" for a `text` holding a NUL byte (wg would stop
// reading the line there), and "значение Table не поддерживается: " with the
// value for a Table other than "auto" or "main": the only routing the daemon
// does is its own full tunnel. Checked before anything on the host changes.
Status check_supported(std::string_view text, const Conf& conf);

// The "[Peer]" sections of `wg_lines` as wg counts them: comments and white
// space left out, letters in any case.
std::size_t count_peers(const Conf& conf);

// The value of the first PublicKey line of the first [Peer] section (section
// and key names ASCII case-insensitive), empty when there is none.
std::string first_peer_public_key(std::string_view conf_text);

// `wg_lines` joined by single LFs, none after the last.
std::string conf_file_content(const Conf& conf);

}  // namespace zelto
