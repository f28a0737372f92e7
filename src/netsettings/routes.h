#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netsettings/address.h"
#include "netsettings/route_plan.h"
#include "result.h"

namespace zelto {

// The gateway on the first "gateway:" line of `route -n get default` output.
// For IPv6 the value is everything after the line's first colon (an IPv6
// address holds colons of its own); for IPv4 it stops at a second colon.
std::optional<std::string> parse_gateway(std::string_view route_output, bool ipv6);

// How long a query of the routing table (`route -n get`) may take; past it
// the answer is "could not tell".
inline constexpr std::chrono::seconds ROUTE_QUERY_BOUND{5};

// What `route -n get [-inet6] [-host] DESTINATION` answered: the route's
// gateway, only when it is a numeric address (empty otherwise, and for "not in
// table"), its interface (empty for "not in table"), its destination as
// route.c's print_getmsg prints it, and whether its flags say HOST.
struct RouteAnswer {
  std::string gateway;
  std::string interface;
  std::string destination = {};
  bool host = false;

  bool operator==(const RouteAnswer&) const = default;
};

RouteAnswer parse_route_answer(std::string_view route_output, bool ipv6);

// Asks /sbin/route for the route of `destination` ("default" or a numeric
// address) in the family of `ipv6`. The error means "could not tell": the
// query could not start, outlived ROUTE_QUERY_BOUND or exited non-zero.
Result<RouteAnswer> query_route(const std::string& destination, bool ipv6);

// The route that traffic to a numeric `address` takes: `route -n get -host
// ADDRESS` (`-inet6 -host` for IPv6). Without "-host", route.c's getaddr
// reads an address whose classful host part is zero (203.0.113.0, or an IPv6
// global address with zero low 64 bits) as a network, and the kernel answers
// only a route of exactly that network.
Result<RouteAnswer> query_host_route(const std::string& address);

// True when `before`, the answer to query_host_route(endpoint) before "up "
// added anything, is a host route of the endpoint's own that is not one of
// `ours` (host routes that an earlier tunnel added and a "down" left): the
// user's, which the daemon must neither replace nor delete. A query that
// could not tell is no user's route.
bool is_users_host_route(const Result<RouteAnswer>& before, const std::string& endpoint,
                         const std::vector<std::string>& ours);

// The plan's routes as STATE_FILE records them and route(8) takes them:
// "10.99.0.0/16", "::/1", in the plan's order.
std::vector<std::string> plan_route_texts(const RoutePlan& plan);

// route's arguments that delete the route of `prefix` (a text of
// plan_route_texts): bound to `interface`, or by destination alone when
// `interface` is empty (it is gone, and a route of a family it had no address
// of stays behind it).
std::vector<std::string> route_delete_args(const std::string& prefix, const std::string& interface);

// Deletes each route of `prefixes` bound to `interface` while route(8) still
// knows the interface, and by destination from the first command that it
// refuses (a name it does not know). Returns those whose delete could not be
// told (not started, past its bound): to be tried again.
std::vector<std::string> delete_interface_routes(const std::string& interface, const std::vector<std::string>& prefixes);

// The current default gateway of the endpoint's family: a numeric address,
// empty when the table answered without one (no default route, or one
// through an interface), or the error of query_route.
Result<std::string> default_gateway(bool ipv6);

// A numeric IPv6 address (netsettings/address.h): it gets its host route
// through the IPv6 default gateway, so that it does not loop into the tunnel.
// Only a numeric address (is_numeric_address) ever reaches /sbin/route as a host.
bool is_ipv6_host(std::string_view host);

// Asks once for the default gateway of each family that `endpoints` need
// (IPv4 when there is none and `plan` is full, as a full tunnel always has),
// adds the host route to each numeric endpoint through the gateway of its
// family, then the routes of `plan` bound to `interface`. Returns the gateway
// of each endpoint's host route, in the order of `endpoints`, empty when none
// was added. Every failure is passed over.
std::vector<std::string> add_routes(const std::string& interface, const std::vector<std::string>& endpoints,
                                    const RoutePlan& plan);

// The host route to a numeric endpoint through a numeric `gateway`; failure
// passed over.
void add_endpoint_route(const std::string& endpoint, const std::string& gateway);

// Removes the host route to a numeric endpoint; a text that is not numeric
// runs nothing. False only when the command could not be started or
// outlived its bound: a route that was not there counts as removed.
bool delete_endpoint_route(const std::string& endpoint);

}  // namespace zelto
