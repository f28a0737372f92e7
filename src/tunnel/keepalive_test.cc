/*
 * Checks which peers are due for a new name lookup and which gaps between clock readings count as
 * a wake. Configurations are parsed from text, while dumps, attempts and clock readings are built
 * by hand, so each limit is tested exactly without waiting. The last stale-peer test chains
 * parse_conf, named_peers and stale_peers.
 */
#include "tunnel/keepalive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(NamedPeers, only_peers_whose_endpoint_is_a_host_name) {
  // The peer without an Endpoint is left out like the numeric ones. In the last peer the blanks
  // inside the Endpoint and the trailing comment must be gone from the result.
  const Conf conf = parse_conf(
      "[Interface]\nAddress = 10.8.0.2/32\n"
      "[Peer]\nPublicKey = QUFBQQ==\nEndpoint = vpn.example.org:51820\n"
      "[Peer]\nPublicKey = QkJCQg==\nEndpoint = 203.0.113.7:51820\n"
      "[Peer]\nPublicKey = Q0NDQw==\nEndpoint = [2001:db8::9]:51820\n"
      "[Peer]\nPublicKey = RERERA==\n"
      "[Peer]\nPublicKey = RUVFRQ==\nEndpoint = home . example . net : 4500 # the server\n");
  EXPECT_EQ(named_peers(conf), (std::vector<NamedPeer>{{"QUFBQQ==", "vpn.example.org:51820"},
                                                       {"RUVFRQ==", "home.example.net:4500"}}));
}

TEST(StalePeers, a_named_peer_is_resolved_again_once_its_handshake_is_old_and_not_tried_lately) {
  const std::vector<NamedPeer> named = {{"QUFBQQ==", "a.example:1"}};
  const std::int64_t up_at = 1'000'000;
  const auto steady = std::chrono::steady_clock::time_point{} + 1h;
  // The other peer comes first with a handshake of 10, long stale, so taking the first entry
  // instead of matching the key would fail the fresh row.
  const auto dump = [](std::uint64_t handshake) {
    return std::vector<ShownPeer>{{"QkJCQg==", "203.0.113.7", 10, 0, 0}, {"QUFBQQ==", "198.51.100.1", handshake, 0, 0}};
  };
  const struct {
    const char* name;
    Result<std::vector<ShownPeer>> dump;
    std::int64_t now_s;
    std::optional<std::chrono::seconds> tried_ago;
    // A past handshake must be older than the limit: 235 - 100 = 135 is not stale, 136 is. Without
    // one, 135 s after up is enough. A handshake ahead of the clock has an age of 400 - 900 = -500
    // s and counts as fresh.
    bool stale;
  } cases[] = {
      {"fresh handshake", dump(up_at + 100), up_at + 200, std::nullopt, false},
      {"handshake 135 s old", dump(up_at + 100), up_at + 235, std::nullopt, false},
      {"handshake 136 s old", dump(up_at + 100), up_at + 236, std::nullopt, true},
      {"never, 134 s after up", dump(0), up_at + 134, std::nullopt, false},
      {"never, 135 s after up", dump(0), up_at + 135, std::nullopt, true},
      {"stale, tried 29 s ago", dump(up_at + 100), up_at + 400, 29s, false},
      {"stale, tried 30 s ago", dump(up_at + 100), up_at + 400, 30s, true},
      {"a handshake ahead of the clock", dump(up_at + 900), up_at + 400, std::nullopt, false},
      {"the peer not listed", std::vector<ShownPeer>{{"QkJCQg==", "203.0.113.7", 0, 0, 0}}, up_at + 900,
       std::nullopt, false},
      {"the dump unread", Error{"wg: timed out", ErrorKind::unknown}, up_at + 900, std::nullopt, false},
  };
  for (const auto& c : cases) {
    StaleSeen seen{c.dump, c.now_s, up_at, steady, {}};
    if (c.tried_ago) seen.last_attempt["QUFBQQ=="] = steady - *c.tried_ago;
    EXPECT_EQ(stale_peers(named, seen), c.stale ? named : std::vector<NamedPeer>{}) << c.name;
  }
}

TEST(StalePeers, each_peer_is_judged_by_its_own_key_and_numeric_ones_never) {
  const Conf conf = parse_conf(
      "[Interface]\nAddress = 10.8.0.2/32\n"
      "[Peer]\nPublicKey = QUFBQQ==\nEndpoint = a.example:1\n"
      "[Peer]\nPublicKey = QkJCQg==\nEndpoint = 203.0.113.7:51820\n"
      "[Peer]\nPublicKey = Q0NDQw==\nEndpoint = c.example:3\n");
  // Listed in another order than the file, each with its own handshake.
  const std::vector<ShownPeer> dump = {{"Q0NDQw==", "198.51.100.3", 9'000, 0, 0},
                                       {"QkJCQg==", "203.0.113.7", 0, 0, 0},
                                       {"QUFBQQ==", "198.51.100.1", 9'900, 0, 0}};
  // At 10,000 the handshake of Q0NDQw== is 1,000 s old and that of QUFBQQ== 100 s. QkJCQg== has
  // had none in 9,000 s and would be stale, but its numeric endpoint keeps it out of the
  // candidates.
  const StaleSeen seen{dump, 10'000, 1'000, std::chrono::steady_clock::time_point{} + 1h, {}};
  EXPECT_EQ(stale_peers(named_peers(conf), seen), (std::vector<NamedPeer>{{"Q0NDQw==", "c.example:3"}}));
}

TEST(WokeBetween, a_tick_late_by_more_than_twenty_seconds_on_either_clock_is_a_wake) {
  const ClockReading before{std::chrono::system_clock::time_point{} + 1000h,
                            std::chrono::steady_clock::time_point{} + 5h};
  const struct {
    const char* name;
    std::chrono::seconds wall;
    std::chrono::seconds monotonic;
    bool woke;
  } cases[] = {
      {"on time", 15s, 15s, false},
      {"a little late", 30s, 30s, false},
      {"slept 20 s", 35s, 15s, false},
      {"slept 21 s", 36s, 15s, true},
      {"slept an hour", 3615s, 15s, true},
      {"stopped 20 s past the tick", 35s, 35s, false},
      {"stopped 21 s past the tick", 36s, 36s, true},
      {"wall clock set back an hour", -3585s, 15s, false},
      {"wall clock set forward a minute", 75s, 15s, true},
  };
  for (const auto& c : cases) {
    const ClockReading now{before.wall + c.wall, before.monotonic + c.monotonic};
    EXPECT_EQ(woke_between(before, now), c.woke) << c.name;
  }
}

}  // namespace
}  // namespace zelto
