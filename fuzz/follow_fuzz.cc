// What following the network reads: `wg show IF endpoints` output (its
// address becomes an argument of "/sbin/route"), lines of `route -n monitor`,
// and FOLLOW_FILE.
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "checks.h"
#include "netsettings/route_monitor.h"
#include "netsettings/routes.h"
#include "paths.h"
#include "tunnel/follow.h"

namespace {

void check_endpoint(std::string_view output) {
  const std::optional<std::string> endpoint = zelto::endpoint_from_wg_show(output);
  if (!endpoint) return;
  FUZZ_CHECK(zelto::is_numeric_address(*endpoint));
  FUZZ_CHECK(!endpoint->empty() && endpoint->front() != '-');
  FUZZ_CHECK(endpoint->find_first_of("\n\t []") == std::string::npos);
  FUZZ_CHECK(output.find(*endpoint) != std::string_view::npos);
}

void check_monitor_lines(std::string_view output) {
  for (std::string_view line : zelto::split_lines(output)) {
    const bool event = zelto::is_route_event(line);
    FUZZ_CHECK(!event || line.starts_with("RTM_"));
    FUZZ_CHECK(!event || !(line.starts_with("RTM_GET") || line.starts_with("RTM_MISS")));
    FUZZ_CHECK(event || !(line.starts_with("RTM_ADD") || line.starts_with("RTM_DELETE")));
  }
}

bool ends_with_cr(std::string_view field) { return !field.empty() && field.back() == '\r'; }

// What the daemon writes reads back as it was. Its fields come trimmed, so
// never end in a CR, which a line end would take with it.
void check_follow_record(std::string_view bytes) {
  const zelto::FollowRecord record = zelto::parse_follow_record(bytes);
  if (ends_with_cr(record.gateway)) return;
  for (const std::string& server : record.dns) {
    if (ends_with_cr(server)) return;
  }
  const std::string written = zelto::format_follow_record(record);
  FUZZ_CHECK(zelto::parse_follow_record(written) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const std::string text = zelto::to_text_lossy(bytes);
  check_endpoint(text);
  check_monitor_lines(text);
  check_follow_record(bytes);
  return 0;
}
