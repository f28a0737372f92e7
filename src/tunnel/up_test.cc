#include "tunnel/up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelto {
namespace {

const std::string THREE_PEERS =
    "[Interface]\nAddress = 10.8.0.2/32\n"
    "[Peer] # the server\nPublicKey = QUFBQQ==\nEndpoint = 203.0.113.7:51820\n"
    "[ Peer ]\nPublicKey = QkJCQg==\nEndpoint = vpn.example.org:51820\n"
    "[Peer]#3\nPublicKey = Q0NDQw==\nEndpoint = [2001:db8::9]:51820\n"
    "[Peer]\nPublicKey = RERERA==\n";

TEST(EndpointsToRoute, each_peers_address_as_wg_lists_it_by_key_in_the_configurations_order) {
  std::vector<ShownPeer> shown = {{"QUFBQQ==", "203.0.113.70"},
                                  {"QkJCQg==", "198.51.100.3"},
                                  {"Q0NDQw==", "2001:db8::9"},
                                  {"RERERA==", std::nullopt}};
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.public_key < b.public_key; });
  do {
    EXPECT_EQ(endpoints_to_route(parse_conf(THREE_PEERS), shown),
              (std::vector<std::string>{"203.0.113.70", "198.51.100.3", "2001:db8::9"}));
  } while (std::next_permutation(shown.begin(), shown.end(),
                                 [](const auto& a, const auto& b) { return a.public_key < b.public_key; }));
}

TEST(EndpointsToRoute, the_configured_host_only_when_numeric_and_wg_gives_no_numeric_address) {
  const Conf conf = parse_conf(THREE_PEERS);
  struct Case {
    const char* name;
    Result<std::vector<ShownPeer>> shown;
    std::vector<std::string> endpoints;
  };
  const Case cases[] = {
      {"wg could not tell", Error{"exit 1"}, {"203.0.113.7", "2001:db8::9"}},
      {"no peer listed", std::vector<ShownPeer>{}, {"203.0.113.7", "2001:db8::9"}},
      {"listed without endpoints",
       std::vector<ShownPeer>{{"QUFBQQ==", std::nullopt}, {"QkJCQg==", std::nullopt}},
       {"203.0.113.7", "2001:db8::9"}},
      {"a name as the listed endpoint",
       std::vector<ShownPeer>{{"QkJCQg==", "-ifscope"}},
       {"203.0.113.7", "2001:db8::9"}},
      {"two peers at one address",
       std::vector<ShownPeer>{{"QUFBQQ==", "2001:db8::9"}, {"QkJCQg==", "2001:db8::9"}},
       {"2001:db8::9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoints_to_route(conf, c.shown), c.endpoints) << c.name;
  EXPECT_EQ(endpoints_to_route(parse_conf("Address = 10.8.0.2\nEndpoint = 203.0.113.7:1\n"), Error{"x"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace zelto
