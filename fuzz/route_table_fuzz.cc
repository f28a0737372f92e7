// `netstat -rn` output as the re-check reads it: parse_netstat_routes and
// host_route_in. Rows are read by the header's column names; every field read
// is a whole word of its line, the flags are flag letters, and each host
// route read is found again by its own address.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "checks.h"
#include "netsettings/route_table.h"
#include "netsettings/routes.h"

namespace {

bool is_word(std::string_view field) {
  return !field.empty() && zelto::split_white_space(field).size() == 1 && zelto::split_white_space(field)[0] == field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::bytes_of(data, size);
  const zelto::Result<std::vector<zelto::TableRoute>> routes = zelto::parse_netstat_routes(output);
  if (!zelto::is_valid_utf8(output)) FUZZ_CHECK(!routes.ok());
  if (!routes.ok()) {
    FUZZ_CHECK(routes.error_kind() == zelto::ErrorKind::unknown);
    return 0;
  }
  for (const zelto::TableRoute& route : routes.value()) {
    FUZZ_CHECK(is_word(route.destination) && is_word(route.gateway) && is_word(route.interface));
    FUZZ_CHECK(route.flags.empty() || is_word(route.flags));
    FUZZ_CHECK(route.flags.find_first_not_of("UGHRDMmdCXLS123WcBbIiYrg") == std::string::npos);
    if (route.flags.find('H') == std::string::npos || !zelto::is_numeric_address(route.destination)) continue;
    const std::optional<zelto::RouteAnswer> found = zelto::host_route_in(routes.value(), route.destination);
    FUZZ_CHECK(found.has_value());
    FUZZ_CHECK(found->gateway.empty() || zelto::is_numeric_address(found->gateway));
  }
  return 0;
}
