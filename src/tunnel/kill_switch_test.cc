/*
 * Checks by table how guarded_tunnel turns wg's peers into the endpoints a block lets through.
 * Whole GuardedTunnel values are compared, so order counts as well as content. No process is run
 * and no file is read.
 */
#include "tunnel/kill_switch.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// The key plays no part in the result; it only tells the peers of a case apart.
ShownPeer peer(const std::string& key, std::optional<std::string> endpoint, std::uint16_t port) {
  ShownPeer shown{key, std::move(endpoint)};
  shown.port = port;
  return shown;
}

// Rules are made from every endpoint wg lists, routed or not: a split
// tunnel whose endpoints get no host route still reaches its peers.
TEST(GuardedTunnel, every_listed_numeric_endpoint_once_with_its_port) {
  struct Case {
    const char* name;
    std::vector<ShownPeer> shown;
    std::vector<PinnedEndpoint> endpoints;
  };
  const Case cases[] = {
      {"full tunnel, one peer", {peer("QUFBQQ==", "203.0.113.7", 51820)}, {{"203.0.113.7", 51820}}},
      {"split tunnel, three peers, both families",
       {peer("QUFBQQ==", "203.0.113.7", 51820), peer("QkJCQg==", "198.51.100.3", 51821),
        peer("Q0NDQw==", "2001:db8::9", 51820)},
       {{"203.0.113.7", 51820}, {"198.51.100.3", 51821}, {"2001:db8::9", 51820}}},
      {"a peer without an endpoint, and two behind one address",
       {peer("QUFBQQ==", std::nullopt, 0), peer("QkJCQg==", "203.0.113.7", 51820), peer("Q0NDQw==", "203.0.113.7", 51820)},
       {{"203.0.113.7", 51820}}},
      {"what is no numeric address is never written into a rule",
       {peer("QUFBQQ==", "vpn.example.com", 51820), peer("QkJCQg==", "203.0.113.7 port 1", 51820)},
       {}},
  };
  // An empty expected list still comes with utun7: peers without a usable endpoint do not take the
  // interface out of the result.
  for (const Case& c : cases) {
    EXPECT_EQ(guarded_tunnel("utun7", c.shown), (GuardedTunnel{"utun7", c.endpoints})) << c.name;
  }
}

}  // namespace
}  // namespace zelto
