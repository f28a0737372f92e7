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

// An endpoint host with a colon is IPv6 and gets its host route through the
// IPv6 default gateway, so that it does not loop into the tunnel.
bool is_ipv6_host(std::string_view host);

// Host route to the endpoint through the default gateway, then the four
// split routes bound to `interface`. An endpoint host that begins with "-"
// gets no host route: route would take it for an option. Every failure is
// passed over.
void add_routes(const std::string& interface, const std::optional<std::string>& endpoint_host);

// Removes the endpoint host route that add_routes added (none for a host
// that begins with "-"); failure passed over.
void delete_endpoint_route(const std::string& endpoint_host);

}  // namespace zelto
