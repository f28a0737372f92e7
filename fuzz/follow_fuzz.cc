// What following the network reads: `wg show IF endpoints` and `dump` output
// (a peer's address becomes an argument of "/sbin/route"), lines of
// `route -n monitor`, and FOLLOW_FILE.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "netsettings/route_monitor.h"
#include "netsettings/routes.h"
#include "paths.h"
#include "tunnel/follow.h"
#include "tunnel/wg_show.h"

namespace {

// Every peer read has a key wg could print and is found by it; its endpoint
// is a piece of the output without a line break, tab or bracket at its ends.
void check_listing(std::string_view output, const zelto::Result<std::vector<zelto::ShownPeer>>& peers) {
  if (!peers.ok()) return;
  for (const zelto::ShownPeer& peer : peers.value()) {
    FUZZ_CHECK(zelto::is_wg_key(peer.public_key));
    FUZZ_CHECK(output.find(peer.public_key) != std::string_view::npos);
    FUZZ_CHECK(zelto::find_peer(peers.value(), peer.public_key).has_value());
    if (!peer.endpoint) continue;
    FUZZ_CHECK(peer.endpoint->find_first_of("\n\t") == std::string::npos);
    FUZZ_CHECK(output.find(*peer.endpoint) != std::string_view::npos);
  }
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
// A previous version's file is read once, never written again.
void check_follow_record(std::string_view bytes) {
  const zelto::FollowRecord record = zelto::parse_follow_record(bytes);
  if (!record.legacy_gateway.empty()) return;
  for (const zelto::AppliedRoute& route : record.routes) {
    if (ends_with_cr(route.gateway) || ends_with_cr(route.endpoint)) return;
  }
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
  check_listing(text, zelto::parse_wg_show_endpoints(text));
  check_listing(text, zelto::parse_wg_show_dump(text));
  check_monitor_lines(text);
  check_follow_record(bytes);
  return 0;
}
