// The routing table read whole, one family at a time (`netstat -rn -f inet`
// or `-f inet6`), so that many endpoints cost one look instead of one
// `route -n get` each. docs/macos.md says what netstat prints and where.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netsettings/routes.h"
#include "result.h"

namespace zelto {

// One row of the table, its fields as netstat prints them.
struct TableRoute {
  std::string destination;
  std::string gateway;
  std::string flags;  // one letter per flag: "H" a host route, "G" through a gateway
  std::string interface;

  bool operator==(const TableRoute&) const = default;
};

// The rows of `netstat -rn` output: each section's header line names its
// columns (Destination, Gateway, Flags, Netif, and others that are not read),
// and each row is read by those names, never by position. A row with fewer
// fields than the columns read, or with a Flags field that is not flag
// letters, is left out: it is not understood, and a host route that is not
// found is asked for on its own. An output without a header naming those
// four columns is an error (could not tell).
Result<std::vector<TableRoute>> parse_netstat_routes(std::string_view output);

// How long reading the table of one family may take; past it the answer is
// "could not tell".
inline constexpr std::chrono::seconds TABLE_READ_BOUND{5};

// Asks `netstat -rn -f inet` (or `-f inet6`) and reads its answer. The error
// means "could not tell": the command could not start, outlived its bound,
// failed, or printed no table.
Result<std::vector<TableRoute>> read_route_table(bool ipv6);

// The host route to the numeric address `host` in `routes` (rows of its
// family), as `route -n get HOST` would answer for it: its gateway (empty
// when it is not numeric, a "link#N" say) and interface. None when the table
// has no host route to it: then only `route -n get` can tell what covers it.
// Addresses are compared as addresses, not as texts.
std::optional<RouteAnswer> host_route_in(const std::vector<TableRoute>& routes, std::string_view host);

}  // namespace zelto
