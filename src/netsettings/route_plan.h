// What "up " routes into the tunnel, decided from the peers' AllowedIPs alone.
// Pure functions: the route step only runs the commands made here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "netsettings/address.h"
#include "result.h"

namespace zelto {

// One routed prefix, its host bits cleared as wg clears them.
using RoutedPrefix = IpPrefix;

struct RoutePlan {
  // True when everything goes into the tunnel: the four halves of both
  // families, as a tunnel without AllowedIPs and one that routes a whole
  // family have always been routed.
  bool full = true;
  // What is routed, each prefix outside every other: for a full plan the four
  // halves, otherwise IPv4 before IPv6, each family in address order.
  std::vector<RoutedPrefix> prefixes;

  bool operator==(const RoutePlan&) const = default;
};

// Each routed prefix costs "up " a command while every other client waits.
inline constexpr std::size_t MAX_ROUTED_PREFIXES = 256;

// The plan for the AllowedIPs entries of every peer, as written (one entry a
// piece, no commas). No entry at all, or entries that together cover the
// whole of either family (a /0, or its halves written out), give the full
// plan: a tunnel for IPv4 alone still takes IPv6 in, where it is dropped,
// rather than letting it leave beside the tunnel.
// Errors, decided from the text alone so that "up " refuses before it
// changes anything: "недопустимое значение AllowedIPs: " with the first entry
// that wg would refuse, and "слишком много маршрутов в конфигурации (не
// больше 256)" past MAX_ROUTED_PREFIXES once duplicates and prefixes inside
// another are dropped, and "маршрут нужен самой системе: " with the first
// routed prefix that lies inside loopback (127/8, ::1), link-local
// (169.254/16, fe80::/10), multicast (224/4, ff00::/8) or an unspecified
// address, whose traffic the host must keep.
Result<RoutePlan> plan_routes(const std::vector<std::string>& allowed_ips);

// True when `address` lies in a prefix of `plan`: traffic to it goes into the
// tunnel.
bool covers(const RoutePlan& plan, const IpAddress& address);
// The same for a text; false for one that is no numeric address.
bool covers(const RoutePlan& plan, std::string_view address);

// Those of `addresses` that `plan` covers, in their order: the endpoints that
// need a host route past the tunnel. One outside every routed prefix is
// reached beside the tunnel anyway.
std::vector<std::string> covered(const RoutePlan& plan, const std::vector<std::string>& addresses);

// The arguments of /sbin/route for each route of `plan`, bound to
// `interface`, in the plan's order. A full plan gives exactly the four
// commands the daemon has always run.
std::vector<std::vector<std::string>> route_commands(const RoutePlan& plan, const std::string& interface);

}  // namespace zelto
