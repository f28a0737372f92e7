// The tunnel configuration carried by "up ": its request form, the parsed
// record, and the filtered text handed to `wg setconf`. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netsettings/address.h"
#include "result.h"

namespace zelto {

// A [Peer] section as wg reads it: the public key's value (white space left
// out, as wg drops it), the Endpoint's host without port and brackets, and
// the AllowedIPs entries of all its AllowedIPs lines (white space left out,
// split at commas, as wg reads them). The last PublicKey and Endpoint decide,
// as in wg.
struct ConfPeer {
  std::string public_key;
  std::optional<std::string> endpoint_host;
  std::vector<std::string> allowed_ips;
  std::string endpoint = {};  // the Endpoint value as wg reads it ("HOST:PORT"); empty without one

  bool operator==(const ConfPeer&) const = default;
};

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
  std::vector<ConfPeer> peers = {};       // every [Peer] section, in file order

  bool operator==(const Conf&) const = default;
};

// How a line reads, the one reading behind every reader of a configuration
// (parse_conf, the peers, the request redaction, the client's filter). As wg
// reads it: everything from the first "#" is a comment, and white space
// anywhere in it is left out; section names and keys match in any ASCII case.
// The daemon's own keys match by prefix. White space is what wg drops (space,
// TAB, CR, LF, VT, FF) and nothing else: other Unicode white space is part of
// the key or value, which wg then refuses, and so does check_conf.
enum class LineKind {
  blank,    // white space only
  comment,  // a comment, maybe after white space
  interface_header,
  peer_header,
  other_header,  // any other "[": wg refuses it
  address,
  dns,
  mtu,
  table,
  dropped,  // a hook or SaveConfig key
  endpoint,
  public_key,
  allowed_ips,
  other,  // any other line, for wg to judge
};

struct ConfLine {
  LineKind kind = LineKind::blank;
  bool has_equals = false;
  // After the first "=" up to the first "#", trimmed; empty without "=".
  std::string_view value = {};
  // `value` without any white space, as wg reads a key's value.
  std::string compact_value = {};
  // The line before its comment holds Unicode white space that wg keeps.
  bool foreign_white_space = false;
};

ConfLine classify_line(std::string_view line);

// Each non-overlapping backslash-"n" pair becomes one LF; nothing else changes.
std::string unescape_request(std::string_view request_form);

Conf parse_conf(std::string_view text);

// Each address, DNS entry and peer costs the bring-up a command while every
// other client waits; a configuration past these is refused whole.
inline constexpr std::size_t MAX_ADDRESSES = 64;
inline constexpr std::size_t MAX_DNS_SERVERS = 64;
inline constexpr std::size_t MAX_PEERS = 64;

// The MTUs that macOS sets on a utun interface: xnu checks every interface's
// new MTU against IF_MINMTU and IF_MAXMTU (ifioctl, bsd/net/if.c).
inline constexpr std::uint32_t MIN_MTU = 72;
inline constexpr std::uint32_t MAX_MTU = 65535;

// Whether "up " refuses `text` (a configuration, unescaped) from its text
// alone: decided before anything on the host changes, an earlier tunnel
// included. The first refusal in this order decides:
// - "нулевой байт в конфигурации": wg would stop reading the line there;
// - "недопустимый пробельный символ в строке N конфигурации": a line whose
//   key or value holds Unicode white space that wg does not drop, which wg
//   would refuse after the tear-down;
// - "ключ без «=» в строке N конфигурации": an Address, DNS, MTU or Table
//   line without "=", which wg would refuse and the daemon would read as empty;
// - "в конфигурации нет адреса";
// - "недопустимое значение Address: " and the entry, for one that is no
//   address or prefix as parse_prefix reads it (netsettings/address.h);
// - "слишком много адресов в конфигурации", "слишком много DNS-серверов в
//   конфигурации", "слишком много пиров в конфигурации": past the limits above;
// - what plan_routes refuses in the peers' AllowedIPs (netsettings/route_plan.h):
//   an entry wg would refuse, or more routes than the daemon adds;
// - "значение Table не поддерживается: " and the value, for a Table other than
//   "auto", "main" or empty: the only routing the daemon does is its own;
// - "значение MTU не поддерживается: " and the value, for a last MTU line whose
//   value is not empty and not a whole number from MIN_MTU to MAX_MTU (one
//   leading "+" and leading zeros allowed);
// - "недопустимый адрес сервера: " and the address, for a numeric Endpoint
//   of a peer (as peers_as_loaded reads them) that is_refused_endpoint refuses.
Status check_conf(std::string_view text);

// True for an endpoint address that must not be routed outside the tunnel:
// what is_special_address names (loopback, multicast, unspecified, broadcast,
// IPv4-mapped), one of the configuration's DNS servers, or an address inside
// an entry of its Address (a bare address is a host prefix).
bool is_refused_endpoint(const IpAddress& endpoint, const std::vector<std::string>& dns,
                         const std::vector<std::string>& addresses);

// The peers that `wg setconf` holds after loading the file: one per public
// key, where the key first appears. A later section of the same key replaces
// the earlier's AllowedIPs (with its own, none included) and, when it has an
// Endpoint, its Endpoint (measured with the real wg and wireguard-go).
std::vector<ConfPeer> peers_as_loaded(const Conf& conf);

// The [Peer] sections, as wg counts them.
std::size_t count_peers(const Conf& conf);

// The AllowedIPs entries of every peer as loaded (peers_as_loaded), in order.
std::vector<std::string> every_allowed_ip(const Conf& conf);

// The public key of the first [Peer] section, empty when there is none.
std::string first_peer_public_key(std::string_view conf_text);

// `wg_lines` joined by single LFs, none after the last.
std::string conf_file_content(const Conf& conf);

}  // namespace zelto
