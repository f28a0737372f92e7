// Readers of what `wg show IF endpoints` and `wg show IF dump` list. wg lists
// peers in no fixed order (wireguard-go walks a hash map), so a peer is only
// ever found by its public key. A listing in a form these readers do not
// know is "could not tell" (the error), never "no peers".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zelto {

// One peer line of either listing. `endpoint` is the host without port and
// brackets, absent for "(none)".
struct ShownPeer {
  std::string public_key;
  std::optional<std::string> endpoint;
  // Only `wg show IF dump` lists these.
  std::uint64_t handshake = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  // The endpoint's UDP port; 0 without an endpoint.
  std::uint16_t port = 0;

  bool operator==(const ShownPeer&) const = default;
};

// A public key as wg prints one: base64 characters only (44 of them, but a
// shorter one is still read as a key).
bool is_wg_key(std::string_view text);

// "KEY TAB ENDPOINT" lines; empty output lists no peer.
Result<std::vector<ShownPeer>> parse_wg_show_endpoints(std::string_view output);

// The interface line (4 fields) and then one line of 8 fields per peer.
Result<std::vector<ShownPeer>> parse_wg_show_dump(std::string_view output);

// The peer of `public_key`, wherever it stands; absent when none has it.
std::optional<ShownPeer> find_peer(const std::vector<ShownPeer>& peers, std::string_view public_key);

}  // namespace zelto
