/*
 * Reads the system's routing table through netstat and finds the route to a single host in it.
 * Columns are located by their header names, not by fixed positions, so the header of each section
 * has to be seen before its rows can be read. Rows that do not fit are skipped, while an answer
 * without any usable header is an error, which keeps a failed reading apart from an empty table.
 */
#include "netsettings/route_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "exec/run.h"
#include "paths.h"

namespace zelto {
namespace {

// The columns read, by the names the header gives them (pr_rthdr in
// network_cmds' netstat.tproj/route.c).
constexpr std::array<std::string_view, 4> COLUMNS = {"Destination", "Gateway", "Flags", "Netif"};
// Indexes Header::at, which is filled in the order of COLUMNS, so both must list the columns in
// the same order.
enum Column { destination, gateway, flags, netif };

// The letters of route.c's `bits` table.
constexpr std::string_view FLAG_LETTERS = "UGHRDMmdCXLS123WcBbIiYrg";

struct Header {
  std::array<std::size_t, COLUMNS.size()> at{};  // each column's place among the fields
  std::size_t needed = 0;                        // fields a row must have
};

std::optional<Header> read_header(const std::vector<std::string_view>& fields) {
  Header header;
  for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
    const auto found = std::find(fields.begin(), fields.end(), COLUMNS[c]);
    if (found == fields.end()) return std::nullopt;
    header.at[c] = static_cast<std::size_t>(found - fields.begin());
    // One more than the highest column place: with Netif as the sixth field its place is 5 and a
    // row needs 6 fields.
    header.needed = std::max(header.needed, header.at[c] + 1);
  }
  return header;
}

std::optional<TableRoute> read_row(const std::vector<std::string_view>& fields, const Header& header) {
  if (fields.size() < header.needed) return std::nullopt;
  const std::string_view flags_field = fields[header.at[flags]];
  // A letter outside the known set means the fields are not lined up with the header, so the row
  // is dropped.
  if (flags_field.find_first_not_of(FLAG_LETTERS) != std::string_view::npos) return std::nullopt;
  return TableRoute{std::string(fields[header.at[destination]]), std::string(fields[header.at[gateway]]),
                    std::string(flags_field), std::string(fields[header.at[netif]])};
}

// The address `text` names, as bytes with its family; a "%scope" is left out.
std::optional<std::pair<int, std::array<unsigned char, 16>>> address_of(std::string_view text) {
  const std::string host(text.substr(0, text.find('%')));
  std::array<unsigned char, 16> bytes{};
  // The family is kept with the bytes, since an IPv4 address fills only the first four.
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, host.c_str(), bytes.data()) == 1) return std::pair(family, bytes);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<TableRoute>> parse_netstat_routes(std::string_view output) {
  if (!is_valid_utf8(output)) return Error{"netstat: an answer that is not text", ErrorKind::unknown};
  std::vector<TableRoute> routes;
  std::optional<Header> header;
  bool any_header = false;
  for (const std::string_view line : split_lines(output)) {
    const std::vector<std::string_view> fields = split_white_space(line);
    if (fields.empty()) continue;
    // A section ("Internet:") begins again with a header of its own.
    if (fields.size() == 1 && fields[0].ends_with(':')) {
      // Only the column places are forgotten; routes already read stay.
      header.reset();
      continue;
    }
    if (!header) {
      // Until a header is recognised, each line is tried as one and otherwise passed over.
      header = read_header(fields);
      any_header |= header.has_value();
      continue;
    }
    if (std::optional<TableRoute> row = read_row(fields, *header)) routes.push_back(std::move(*row));
  }
  // A header without rows is a valid, empty table.
  if (!any_header) return Error{"netstat: no routing table in its answer", ErrorKind::unknown};
  return routes;
}

Result<std::vector<TableRoute>> read_route_table(bool ipv6) {
  const RunResult table = run_query(NETSTAT, {"-rn", "-f", ipv6 ? "inet6" : "inet"}, TABLE_READ_BOUND);
  if (!table.ok()) return table.failure();
  return parse_netstat_routes(table.value());
}

std::optional<RouteAnswer> host_route_in(const std::vector<TableRoute>& routes, std::string_view host) {
  const auto wanted = address_of(host);
  if (!wanted) return std::nullopt;
  for (const TableRoute& route : routes) {
    // Only host routes (flag H) count. Addresses are compared as bytes, so different spellings of
    // one IPv6 address match.
    if (route.flags.find('H') == std::string::npos || address_of(route.destination) != wanted) continue;
    // A gateway that is no address, such as "link#4", is returned as an empty text, leaving the
    // interface to tell the way.
    return RouteAnswer{is_numeric_address(route.gateway) ? route.gateway : std::string(), route.interface};
  }
  return std::nullopt;
}

}  // namespace zelto
