// Numeric addresses and prefixes, read one way everywhere: the configuration's
// Address, DNS, Endpoint and AllowedIPs values, wg's listings and route's
// answers all go through these readers, and the code behind them takes the
// parsed value and never looks at the text again. Pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// A numeric address: IPv4 in the first 4 bytes, IPv6 in all 16.
struct IpAddress {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};
  std::string scope = {};  // IPv6 only: what followed "%" (letters and digits); empty for none

  bool operator==(const IpAddress&) const = default;
};

// A prefix, its host bits cleared as wg clears them. The field names are those
// of the routing plan, which routes these as they are.
struct IpPrefix {
  bool ipv6 = false;
  std::array<unsigned char, 16> network{};  // the first 4 bytes for IPv4
  unsigned length = 0;

  bool operator==(const IpPrefix&) const = default;
};

// A text with a colon is IPv6, one without is IPv4, as wg decides it; then
// inet_pton's form of that family alone (dotted quad, no leading zeros, no
// shorter forms). An IPv6 address may carry "%scope" of letters and digits.
// None for anything else, a NUL byte included.
std::optional<IpAddress> parse_address(std::string_view text);

// As parse_address; a numeric address is what /sbin/route gets as a host.
bool is_numeric_address(std::string_view text);

// An Endpoint's host (port and brackets already gone) that is not a numeric
// address: a name that wg resolves, so only wg's report tells where it went.
bool is_endpoint_host_name(std::string_view endpoint_host);

// "ADDRESS" (a host prefix) or "ADDRESS/LENGTH" as wg reads an AllowedIPs
// entry: no scope, the length ASCII digits only (no sign, leading zeros
// allowed) up to the family's bits. Host bits are cleared.
std::optional<IpPrefix> parse_prefix(std::string_view text);

// The host prefix of `address` (its scope dropped).
IpPrefix host_prefix(const IpAddress& address);

bool contains(const IpPrefix& outer, const IpPrefix& inner);
bool contains(const IpPrefix& prefix, const IpAddress& address);

// inet_ntop's form: "10.20.0.1", "fd00::1", "fe80::1%en0".
std::string address_text(const IpAddress& address);
// "10.20.0.0/16", "fd00::/64".
std::string prefix_text(const IpPrefix& prefix);

// Addresses that never lead to a peer outside the host: loopback (127/8,
// ::1), multicast (224/4, ff00::/8), unspecified (0.0.0.0, ::), the IPv4
// broadcast address, and IPv4-mapped IPv6 addresses (::ffff:0:0/96), which
// route would take for IPv6 while the packets leave as IPv4.
bool is_special_address(const IpAddress& address);

}  // namespace zelto
