/*
 * Gathers what the routing table says about each endpoint with as few commands as it can.
 * table_reads picks the address families worth a whole-table read, answers_from_tables takes from
 * those tables only the answers that confirm a recorded route, and ask_endpoint_routes queries the
 * rest one by one, so that its caller finds a result, good or failed, for each endpoint it passed.
 */
#include "tunnel/endpoint_routes.h"

#include <algorithm>

namespace zelto {
namespace {

const std::optional<Result<std::vector<TableRoute>>>& table_of(const TablesSeen& tables, std::string_view endpoint) {
  return is_ipv6_host(endpoint) ? tables.ipv6 : tables.ipv4;
}

const AppliedRoute* applied_to(const std::vector<AppliedRoute>& applied, const std::string& endpoint) {
  const auto found = std::find_if(applied.begin(), applied.end(),
                                  [&](const AppliedRoute& route) { return route.endpoint == endpoint; });
  return found == applied.end() ? nullptr : &*found;
}

}  // namespace

// Whatever is_ipv6_host does not accept counts as IPv4. Two IPv6 endpoints and one IPv4 give 3 - 2
// = 1 for IPv4, below TABLE_READ_FROM, so only the IPv6 table is read.
FamiliesNeeded table_reads(const std::vector<std::string>& endpoints) {
  const auto ipv6 = static_cast<std::size_t>(std::count_if(endpoints.begin(), endpoints.end(), is_ipv6_host));
  return {endpoints.size() - ipv6 >= TABLE_READ_FROM, ipv6 >= TABLE_READ_FROM};
}

std::map<std::string, Result<RouteAnswer>> answers_from_tables(const std::vector<AppliedRoute>& applied,
                                                               const std::vector<std::string>& endpoints,
                                                               const TablesSeen& tables, std::string_view interface) {
  std::map<std::string, Result<RouteAnswer>> answers;
  for (const std::string& endpoint : endpoints) {
    const auto& table = table_of(tables, endpoint);
    const AppliedRoute* recorded = applied_to(applied, endpoint);
    // An endpoint without a recorded gateway has nothing to be compared with, so even a listed
    // route is not taken as its answer.
    if (!table || !table->ok() || recorded == nullptr) continue;
    const std::optional<RouteAnswer> listed = host_route_in(table->value(), endpoint);
    if (listed && listed->gateway == recorded->gateway && listed->interface != interface) {
      answers.emplace(endpoint, *listed);
    }
  }
  return answers;
}

std::map<std::string, Result<RouteAnswer>> ask_endpoint_routes(const std::vector<AppliedRoute>& applied,
                                                                const std::vector<std::string>& endpoints,
                                                                std::string_view interface) {
  const FamiliesNeeded reads = table_reads(endpoints);
  TablesSeen tables;
  if (reads.ipv4) tables.ipv4 = read_route_table(false);
  if (reads.ipv6) tables.ipv6 = read_route_table(true);
  std::map<std::string, Result<RouteAnswer>> answers = answers_from_tables(applied, endpoints, tables, interface);
  for (const std::string& endpoint : endpoints) {
    // A failed query is stored too: the decision then sees an error with its reason instead of an
    // endpoint that was not asked.
    if (!answers.contains(endpoint)) answers.emplace(endpoint, query_host_route(endpoint));
  }
  return answers;
}

}  // namespace zelto
