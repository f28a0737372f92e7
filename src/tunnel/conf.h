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
  std::vector<std::string> addresses = {};
  std::vector<std::string> dns = {};
  std::optional<std::uint32_t> mtu = {};
  std::optional<std::string> endpoint_host = {};

  bool operator==(const Conf&) const = default;
};

// Each non-overlapping backslash-"n" pair becomes one LF; nothing else changes.
std::string unescape_request(std::string_view request_form);

Conf parse_conf(std::string_view text);

// Each address and each DNS entry costs the bring-up a command while every
// other client waits; a configuration past these is refused whole.
inline constexpr std::size_t MAX_ADDRESSES = 64;
inline constexpr std::size_t MAX_DNS_SERVERS = 64;

// "слишком много адресов в конфигурации" or "слишком много DNS-серверов в
// конфигурации" for a configuration past the limits above.
Status check_limits(const Conf& conf);

// The value of the first PublicKey line of the first [Peer] section (section
// and key names ASCII case-insensitive), empty when there is none.
std::string first_peer_public_key(std::string_view conf_text);

// `wg_lines` joined by single LFs, none after the last.
std::string conf_file_content(const Conf& conf);

}  // namespace zelto
