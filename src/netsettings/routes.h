#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// The gateway on the first "gateway:" line of `route -n get default` output.
// For IPv6 the value is everything after the line's first colon (an IPv6
// address holds colons of its own); for IPv4 it stops at a second colon.
std::optional<std::string> parse_gateway(std::string_view route_output, bool ipv6);

// Asks /sbin/route for the current default gateway of the endpoint's family.
std::optional<std::string> default_gateway(bool ipv6);

// A numeric IPv4 or IPv6 address; an IPv6 one may carry a "%scope" of
// letters and digits. Only such a text ever reaches /sbin/route as a host.
bool is_numeric_address(std::string_view text);

// An address with a colon is IPv6 and gets its host route through the IPv6
// default gateway, so that it does not loop into the tunnel.
bool is_ipv6_host(std::string_view host);

// The address of the first peer in `wg show IF endpoints` output ("KEY TAB
// 203.0.113.7:51820" or "KEY TAB [2001:db8::7]:51820"), without port and
// brackets; absent for "(none)", no peer, or anything not numeric.
std::optional<std::string> endpoint_from_wg_show(std::string_view output);

// Asks for the default gateway of the endpoint's family (IPv4 without an
// endpoint), adds the host route to a numeric `endpoint` through it, then the
// four split routes bound to `interface`.
// Returns the gateway of the host route, empty when none was added. Every
// failure is passed over.
std::string add_routes(const std::string& interface, const std::string& endpoint);

// The host route to a numeric endpoint through `gateway`; failure passed over.
void add_endpoint_route(const std::string& endpoint, const std::string& gateway);

// Removes the host route to a numeric endpoint; a text that is not numeric
// runs nothing. Failure passed over.
void delete_endpoint_route(const std::string& endpoint);

}  // namespace zelto
