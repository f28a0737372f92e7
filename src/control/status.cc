/*
 * Builds the JSON reply to "status" from three sources: the interface name in a state file, the
 * counters in `wg show NAME dump`, and the first peer's key in the configuration. A missing name
 * and a failed wg query both end in the tunnel-down reply, so the caller gets an answer in either
 * case. Nothing is kept between calls.
 */
#include "control/status.h"

#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "exec/run.h"
#include "exec/tool.h"
#include "netsettings/state_dir.h"
#include "paths.h"
#include "tunnel/conf.h"
#include "tunnel/wg_show.h"

namespace zelto {
namespace {

// A field that is missing or not a whole decimal number counts as 0.
std::uint64_t field_number(const std::vector<std::string_view>& fields, std::size_t number) {
  unsigned long long value = 0;
  // `number` counts from 1, so 0 must not be passed. In a line of four fields, 4 reads fields[3]
  // and 5 gives 0.
  if (number > fields.size() || !parse_unsigned(fields[number - 1], UINT64_MAX, value)) return 0;
  return value;
}

// Empty when CONF_FILE cannot be read or names no peer.
std::string configured_first_peer_key() {
  const Result<std::string> conf = read_state_dir_file(CONF_FILE);
  return conf.ok() && is_valid_utf8(conf.value()) ? first_peer_public_key(conf.value()) : std::string();
}

}  // namespace

PeerCounters parse_wg_dump(std::string_view dump) {
  const std::vector<std::string_view> lines = split_lines(dump);
  const std::vector<std::string_view> fields = split_tabs(lines.size() >= 2 ? lines[1] : "");
  return {field_number(fields, 5), field_number(fields, 6), field_number(fields, 7)};
}

PeerCounters first_peer_counters(std::string_view dump, std::string_view first_peer_key) {
  if (!first_peer_key.empty()) {
    const Result<std::vector<ShownPeer>> peers = parse_wg_show_dump(dump);
    if (peers.ok()) {
      if (const std::optional<ShownPeer> peer = find_peer(peers.value(), first_peer_key)) {
        return {peer->handshake, peer->rx, peer->tx};
      }
    }
  }
  return parse_wg_dump(dump);
}

std::string tunnel_up_reply(const PeerCounters& counters) {
  return R"({"up":true,"handshake":)" + std::to_string(counters.handshake) + R"(,"rx":)" + std::to_string(counters.rx) +
         R"(,"tx":)" + std::to_string(counters.tx) + "}";
}

namespace {

// The interface TUN_NAME_FILE names; empty for none.
std::string named_in_file() {
  const Result<std::string> name_file = read_state_dir_text(TUN_NAME_FILE);
  if (!name_file.ok()) return {};
  return std::string(trim(name_file.value()));
}

}  // namespace

std::optional<std::string> status_from_name_file() {
  // Having a name does not prove that the tunnel is up, so that case is left to wg.
  if (named_in_file().empty()) return std::string(TUNNEL_DOWN_REPLY);
  return std::nullopt;
}

std::string status() {
  const std::string name = named_in_file();
  if (name.empty()) return std::string(TUNNEL_DOWN_REPLY);
  const RunResult dump = run_query(tool("wg"), {"show", name, "dump"});
  if (!dump.ok()) return std::string(TUNNEL_DOWN_REPLY);
  return tunnel_up_reply(first_peer_counters(dump.value(), configured_first_peer_key()));
}

}  // namespace zelto
