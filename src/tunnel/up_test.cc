/*
 * Checks the two pure functions that choose and compare endpoint addresses, endpoints_to_route and
 * reports_that_differ, without running wg or touching a route. Configuration text goes through
 * parse_conf, and the listing wg would give is built by hand as ShownPeer values or as an Error.
 * The results are compared in order, since endpoints follow the peers of the configuration and not
 * the listing.
 */
#include "tunnel/up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelto {
namespace {

// The headers vary on purpose (a trailing comment, inner spaces, a comment without a space) and
// must all open a peer section. The last section has no Endpoint, so at most three endpoints come
// out.
const std::string THREE_PEERS =
    "[Interface]\nAddress = 10.8.0.2/32\n"
    "[Peer] # the server\nPublicKey = QUFBQQ==\nEndpoint = 203.0.113.7:51820\n"
    "[ Peer ]\nPublicKey = QkJCQg==\nEndpoint = vpn.example.org:51820\n"
    "[Peer]#3\nPublicKey = Q0NDQw==\nEndpoint = [2001:db8::9]:51820\n"
    "[Peer]\nPublicKey = RERERA==\n";

// The endpoints as text, a "*" after one that wg resolved.
std::vector<std::string> texts(const std::vector<PeerEndpoint>& endpoints) {
  std::vector<std::string> out;
  // The mark puts both fields of PeerEndpoint into one string, so a wrong resolved_by_wg fails the
  // comparison just as a wrong address does.
  for (const PeerEndpoint& e : endpoints) out.push_back(address_text(e.address) + (e.resolved_by_wg ? "*" : ""));
  return out;
}

TEST(EndpointsToRoute, a_numeric_endpoint_as_written_and_a_names_address_as_wg_lists_it_by_key) {
  // wg reports the numeric endpoints elsewhere: a replayed handshake moves its report.
  std::vector<ShownPeer> shown = {{"QUFBQQ==", "10.20.0.5"},
                                  {"QkJCQg==", "198.51.100.3"},
                                  {"Q0NDQw==", "2001:db8::99"},
                                  {"RERERA==", std::nullopt}};
  // next_permutation stops when it wraps round to the sorted order, so the sort is what makes the
  // loop visit all 24 orders of the four keys. ShownPeer has no less-than operator, hence the
  // comparator on the key in both calls.
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.public_key < b.public_key; });
  do {
    EXPECT_EQ(texts(endpoints_to_route(parse_conf(THREE_PEERS), shown)),
              (std::vector<std::string>{"203.0.113.7", "198.51.100.3*", "2001:db8::9"}));
  } while (std::next_permutation(shown.begin(), shown.end(),
                                 [](const auto& a, const auto& b) { return a.public_key < b.public_key; }));
}

TEST(EndpointsToRoute, a_host_name_gets_an_address_only_when_wg_lists_a_numeric_one) {
  const Conf conf = parse_conf(THREE_PEERS);
  struct Case {
    const char* name;
    Result<std::vector<ShownPeer>> shown;
    std::vector<std::string> endpoints;
  };
  // The numeric peers come out in every case, even when the listing is an error; only the host
  // name's peer depends on it. "-ifscope" does not parse as an address, so it must never reach a
  // route command as an argument.
  const Case cases[] = {
      {"wg could not tell", Error{"exit 1"}, {"203.0.113.7", "2001:db8::9"}},
      {"no peer listed", std::vector<ShownPeer>{}, {"203.0.113.7", "2001:db8::9"}},
      {"listed without endpoints",
       std::vector<ShownPeer>{{"QUFBQQ==", std::nullopt}, {"QkJCQg==", std::nullopt}},
       {"203.0.113.7", "2001:db8::9"}},
      {"a name as the listed endpoint",
       std::vector<ShownPeer>{{"QkJCQg==", "-ifscope"}},
       {"203.0.113.7", "2001:db8::9"}},
      {"the name resolved where a numeric peer is",
       std::vector<ShownPeer>{{"QkJCQg==", "2001:DB8::9"}},
       {"203.0.113.7", "2001:db8::9*"}},  // once, as the earlier peer's
  };
  for (const Case& c : cases) EXPECT_EQ(texts(endpoints_to_route(conf, c.shown)), c.endpoints) << c.name;
  // Without a peer section there is no peer, so the stray Endpoint line gives nothing to route.
  EXPECT_EQ(endpoints_to_route(parse_conf("Address = 10.8.0.2\nEndpoint = 203.0.113.7:1\n"), Error{"x"}),
            std::vector<PeerEndpoint>{});
}

TEST(EndpointsToRoute, a_peer_named_twice_has_the_later_sections_endpoint) {
  const Conf conf = parse_conf(
      "[Peer]\nPublicKey = QUFBQQ==\nEndpoint = 203.0.113.7:1\n[Peer]\nPublicKey = QkJCQg==\nEndpoint = 198.51.100.3:1\n"
      "[Peer]\nPublicKey = QUFBQQ==\nEndpoint = 192.0.2.77:1\n");
  EXPECT_EQ(texts(endpoints_to_route(conf, std::vector<ShownPeer>{})),
            (std::vector<std::string>{"192.0.2.77", "198.51.100.3"}));
}

TEST(ReportsThatDiffer, only_a_numeric_endpoint_that_wg_lists_elsewhere) {
  const Conf conf = parse_conf(THREE_PEERS);
  const std::vector<ShownPeer> shown = {{"QUFBQQ==", "10.20.0.5"},
                                        {"QkJCQg==", "198.51.100.3"},
                                        {"Q0NDQw==", "2001:0db8::9"},
                                        {"RERERA==", "192.0.2.9"}};
  // Just the first peer differs: the second has a host name, the third is the same address spelled
  // with a leading zero, and the fourth has no Endpoint to compare with.
  EXPECT_EQ(reports_that_differ(conf, shown), std::vector<std::string>{"configured 203.0.113.7, wg reports 10.20.0.5"});
  EXPECT_EQ(reports_that_differ(conf, Error{"exit 1"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelto
