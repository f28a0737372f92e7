// What a re-check asks of the routing table about the endpoints whose host
// route it must confirm: the table of a family read whole once when it has
// several of them, and `route -n get` only for an endpoint the table does not
// show as recorded. Many peers then cost one look at the table, not one
// query each.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netsettings/route_table.h"
#include "netsettings/routes.h"
#include "result.h"
#include "tunnel/follow.h"

namespace zelto {

// A family with this many endpoints to ask, or more, has its table read
// whole: one command instead of one each.
inline constexpr std::size_t TABLE_READ_FROM = 2;

// The families whose table is read, given the endpoints to ask
// (endpoint_queries).
FamiliesNeeded table_reads(const std::vector<std::string>& endpoints);

// The tables as read: absent where not asked, an error where they could not tell.
struct TablesSeen {
  std::optional<Result<std::vector<TableRoute>>> ipv4;
  std::optional<Result<std::vector<TableRoute>>> ipv6;
};

// The answers that the tables give for `endpoints`: each one whose table lists
// its host route through the gateway `applied` records for it, on an interface
// other than the tunnel's `interface`. Any other (not listed, listed
// otherwise, or its table absent or unread) is left to be asked on its own.
std::map<std::string, Result<RouteAnswer>> answers_from_tables(const std::vector<AppliedRoute>& applied,
                                                               const std::vector<std::string>& endpoints,
                                                               const TablesSeen& tables, std::string_view interface);

// The route of each of `endpoints` (endpoint_queries of `applied`): the
// tables of table_reads, then `route -n get` for those they do not answer.
std::map<std::string, Result<RouteAnswer>> ask_endpoint_routes(const std::vector<AppliedRoute>& applied,
                                                                const std::vector<std::string>& endpoints,
                                                                std::string_view interface);

}  // namespace zelto
