/*
 * Turns the tab-separated text of the two wg listings into ShownPeer values. Both parsers split
 * the output into lines and the lines into fields, and share peer_of for the key and the endpoint;
 * the dump adds three counters. One line that does not fit makes the whole listing an error, so a
 * caller never gets a partial list of peers.
 */
#include "tunnel/wg_show.h"

#include <algorithm>

#include "base/text.h"

namespace zelto {
namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

struct ShownEndpoint {
  std::optional<std::string> host;
  std::uint16_t port = 0;
};

// "203.0.113.7:51820" or "[2001:db8::7]:51820": the host without brackets
// and the port; no host for "(none)".
Result<ShownEndpoint> endpoint_of(std::string_view field) {
  if (field == "(none)") return ShownEndpoint{};
  const bool bracketed = field.starts_with('[');
  // find gives npos when "]:" is missing, and adding 1 wraps that to 0, which the next line
  // refuses; otherwise the sum is the index of the colon after the bracket. Without brackets, npos
  // itself means no colon, and 0 means an empty host.
  const std::size_t colon = bracketed ? field.find("]:") + 1 : field.rfind(':');
  if (colon == 0 || colon == std::string_view::npos) return Error{"an endpoint in a form wg does not print"};
  unsigned long long port = 0;
  if (!parse_unsigned(field.substr(colon + 1), 65535, port)) return Error{"an endpoint in a form wg does not print"};
  // For "[2001:db8::7]:443" the colon is at index 13, so 11 characters from index 1 are the host,
  // without either bracket.
  const std::string_view host = bracketed ? field.substr(1, colon - 2) : field.substr(0, colon);
  return ShownEndpoint{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<std::uint64_t> counter(std::string_view field) {
  unsigned long long value = 0;
  if (!parse_unsigned(field, UINT64_MAX, value)) return Error{"a counter that is no number"};
  return static_cast<std::uint64_t>(value);
}

Result<ShownPeer> peer_of(std::string_view key, std::string_view endpoint) {
  if (!is_wg_key(key)) return Error{"a peer line without a public key"};
  Result<ShownEndpoint> shown = endpoint_of(endpoint);
  if (!shown.ok()) return shown.failure();
  ShownPeer peer{std::string(key), shown.value().host};
  peer.port = shown.value().port;
  return peer;
}

Result<ShownPeer> dump_peer(std::string_view line) {
  const std::vector<std::string_view> fields = split_tabs(line);
  // The count is checked before any field is read by index, so the accesses below stay in range.
  // Fields 1, 3 and 7 are not used.
  if (fields.size() != 8) return Error{"a peer line of " + std::to_string(fields.size()) + " fields"};
  Result<ShownPeer> peer = peer_of(fields[0], fields[2]);
  if (!peer.ok()) return peer;
  const Result<std::uint64_t> handshake = counter(fields[4]);
  const Result<std::uint64_t> rx = counter(fields[5]);
  const Result<std::uint64_t> tx = counter(fields[6]);
  // The first failure in this order is the one returned; past the loop all three values can be
  // read.
  for (const auto* n : {&handshake, &rx, &tx}) {
    if (!n->ok()) return n->failure();
  }
  ShownPeer shown = std::move(peer).value();
  shown.handshake = handshake.value();
  shown.rx = rx.value();
  shown.tx = tx.value();
  return shown;
}

}  // namespace

bool is_wg_key(std::string_view text) {
  // all_of is true for an empty range, so empty text needs its own test. The padding character is
  // accepted at any position.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_base64_char(c) || c == '='; });
}

Result<std::vector<ShownPeer>> parse_wg_show_endpoints(std::string_view output) {
  std::vector<ShownPeer> peers;
  for (const std::string_view line : split_lines(output)) {
    const std::vector<std::string_view> fields = split_tabs(line);
    if (fields.size() != 2) return Error{"wg show endpoints: a line of " + std::to_string(fields.size()) + " fields"};
    Result<ShownPeer> peer = peer_of(fields[0], fields[1]);
    if (!peer.ok()) return Error{"wg show endpoints: " + peer.error()};
    peers.push_back(std::move(peer).value());
  }
  return peers;
}

Result<std::vector<ShownPeer>> parse_wg_show_dump(std::string_view output) {
  const std::vector<std::string_view> lines = split_lines(output);
  // Unlike the endpoints listing, empty output is an error here, because a dump has an interface
  // line even without peers. The emptiness test must come first, since front() needs an element.
  if (lines.empty() || split_tabs(lines.front()).size() != 4) return Error{"wg show dump: no interface line"};
  std::vector<ShownPeer> peers;
  // Starts at 1 to pass over the interface line, which was only checked for its field count.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Result<ShownPeer> peer = dump_peer(lines[i]);
    if (!peer.ok()) return Error{"wg show dump: " + peer.error()};
    peers.push_back(std::move(peer).value());
  }
  return peers;
}

std::optional<ShownPeer> find_peer(const std::vector<ShownPeer>& peers, std::string_view public_key) {
  const auto found =
      std::find_if(peers.begin(), peers.end(), [&](const ShownPeer& peer) { return peer.public_key == public_key; });
  if (found == peers.end()) return std::nullopt;
  // Returns a copy, so the result stays valid after the list is gone.
  return *found;
}

}  // namespace zelto
