#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

struct PeerCounters {
  std::uint64_t handshake = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;

  bool operator==(const PeerCounters&) const = default;
};

// Fields 5, 6 and 7 of the first peer line of `wg show IF dump`.
PeerCounters parse_wg_dump(std::string_view dump);

// The counters of the peer of `first_peer_key` (the configuration's first),
// found by key in `dump`. Only when there is no key, the dump is in a form we
// do not know or the peer is not in it, those of the first peer line.
PeerCounters first_peer_counters(std::string_view dump, std::string_view first_peer_key);

std::string tunnel_up_reply(const PeerCounters& counters);
inline constexpr std::string_view TUNNEL_DOWN_REPLY = R"({"up":false,"handshake":0,"rx":0,"tx":0})";

// The reply to "status"; never fails.
std::string status();

// The reply to "status" when TUN_NAME_FILE alone decides it (it names no
// interface: the tunnel-down reply); none when only wg can tell.
std::optional<std::string> status_from_name_file();

}  // namespace zelto
