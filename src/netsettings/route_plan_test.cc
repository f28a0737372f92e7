/*
 * Checks the way from AllowedIPs texts to route arguments, mostly by comparing whole command
 * lists, so that the choice of routes, their order and their spelling are tested at once. The same
 * plans are then asked which addresses they cover, which decides the endpoints needing a route
 * past the tunnel. Refusals are compared by their full user-visible text. A randomised test at the
 * end checks the two properties the tables can only sample: nothing allowed is left out, and no
 * routed prefix lies in another.
 */
#include "netsettings/route_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zelto {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// The expected arguments of one split route; the interface must match the one commands_for passes.
std::vector<std::string> net(const std::string& prefix) {
  return {"-nq", "add", "-net", prefix, "-interface", "utun7"};
}
// A split IPv6 route carries "-net" after "-inet6", unlike the IPv6 halves in FOUR_ROUTES, so this
// helper cannot be used for a full plan.
std::vector<std::string> net6(const std::string& prefix) {
  return {"-nq", "add", "-inet6", "-net", prefix, "-interface", "utun7"};
}

// The commands the daemon has always run for a tunnel that takes everything.
const Commands FOUR_ROUTES = {
    {"-nq", "add", "-net", "0.0.0.0/1", "-interface", "utun7"},
    {"-nq", "add", "-net", "128.0.0.0/1", "-interface", "utun7"},
    {"-nq", "add", "-inet6", "::/1", "-interface", "utun7"},
    {"-nq", "add", "-inet6", "8000::/1", "-interface", "utun7"},
};

// A refused plan becomes a single made-up command holding the error, so a failed comparison prints
// the reason and value() is not called on an error.
Commands commands_for(const std::vector<std::string>& allowed_ips) {
  const Result<RoutePlan> plan = plan_routes(allowed_ips);
  if (!plan.ok()) return {{"error: " + plan.error()}};
  return route_commands(plan.value(), "utun7");
}

TEST(RoutePlan, allowed_ips_give_the_routes_of_the_tunnel) {
  struct Case {
    const char* what;
    std::vector<std::string> allowed_ips;
    Commands commands;
  };
  const Case cases[] = {
      {"no AllowedIPs at all", {}, FOUR_ROUTES},
      {"full tunnel, both families", {"0.0.0.0/0", "::/0"}, FOUR_ROUTES},
      {"IPv4 only", {"0.0.0.0/0"}, FOUR_ROUTES},
      {"IPv6 only", {"::/0"}, FOUR_ROUTES},
      {"a default beside split prefixes", {"10.20.0.0/16", "0.0.0.0/0", "fd00::/64"}, FOUR_ROUTES},
      {"IPv4 halves written out", {"0.0.0.0/1", "128.0.0.0/1"}, FOUR_ROUTES},
      {"IPv6 halves written out", {"8000::/1", "::/1", "10.0.0.0/8"}, FOUR_ROUTES},
      {"a /0 written with host bits", {"1.2.3.4/0"}, FOUR_ROUTES},
      {"split prefixes of both families",
       {"fd00:20::/48", "192.168.50.0/24", "10.20.0.0/16"},
       {net("10.20.0.0/16"), net("192.168.50.0/24"), net6("fd00:20::/48")}},
      {"duplicates",
       {"10.20.0.0/16", "10.20.0.0/16", "fd00::/64", "fd00::/64"},
       {net("10.20.0.0/16"), net6("fd00::/64")}},
      {"prefixes inside another",
       {"10.20.30.0/24", "10.20.0.0/16", "10.20.30.40", "fd00:1::/64", "fd00::/16"},
       {net("10.20.0.0/16"), net6("fd00::/16")}},
      {"overlap only within a family",
       {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
       {net("10.0.0.0/8"), net6("::ffff:10.0.0.0/104")}},
      {"one half alone is a split", {"0.0.0.0/1"}, {net("0.0.0.0/1")}},
      {"halves of a split prefix stay two", {"10.0.0.0/9", "10.128.0.0/9"}, {net("10.0.0.0/9"), net("10.128.0.0/9")}},
      {"host prefixes",
       {"10.20.0.1/32", "fd00::1/128", "10.20.0.2", "fd00::2"},
       {net("10.20.0.1/32"), net("10.20.0.2/32"), net6("fd00::1/128"), net6("fd00::2/128")}},
      {"host bits cleared as wg clears them",
       {"10.20.1.2/16", "FD00:AB::1/64"},
       {net("10.20.0.0/16"), net6("fd00:ab::/64")}},
      {"a length with leading zeros", {"10.0.0.0/08"}, {net("10.0.0.0/8")}},
  };
  for (const Case& c : cases) EXPECT_EQ(commands_for(c.allowed_ips), c.commands) << c.what;
}

TEST(RoutePlan, entries_that_wg_refuses_are_refused_by_name) {
  const char* const refused[] = {
      "",
      "10.0.0.0/",
      "10.0.0.0/+8",
      "10.0.0.0/-1",
      "10.0.0.0/33",
      "fd00::/129",
      "10.0.0/8",
      "010.0.0.0/8",
      "10.0.0.0/0x8",
      "fe80::1%eth0/64",
      "10.0.0.0/99999999999999999999",
      "example.com/8",
      "10.0.0.0/8/8",
  };
  for (const char* entry : refused) {
    // The valid entry in front shows that the error names the offending entry and not simply the
    // first.
    const Result<RoutePlan> plan = plan_routes({"10.1.0.0/16", entry});
    ASSERT_FALSE(plan.ok()) << entry;
    EXPECT_EQ(plan.error(), std::string("недопустимое значение AllowedIPs: ") + entry);
  }
}

TEST(RoutePlan, a_split_route_the_host_itself_needs_is_refused_by_name) {
  struct Case {
    std::vector<std::string> allowed_ips;
    std::string error;  // empty when planned
  };
  const Case cases[] = {
      {{"10.1.0.0/16", "127.0.0.1"}, "маршрут нужен самой системе: 127.0.0.1/32"},
      {{"127.0.0.0/8"}, "маршрут нужен самой системе: 127.0.0.0/8"},
      {{"::1/128", "fd00::/64"}, "маршрут нужен самой системе: ::1/128"},
      {{"169.254.169.254/32"}, "маршрут нужен самой системе: 169.254.169.254/32"},
      {{"169.254.0.0/16"}, "маршрут нужен самой системе: 169.254.0.0/16"},
      {{"fe80::/64"}, "маршрут нужен самой системе: fe80::/64"},
      {{"fe80::/10"}, "маршрут нужен самой системе: fe80::/10"},
      {{"224.0.0.251"}, "маршрут нужен самой системе: 224.0.0.251/32"},
      {{"239.0.0.0/8"}, "маршрут нужен самой системе: 239.0.0.0/8"},
      {{"ff02::fb"}, "маршрут нужен самой системе: ff02::fb/128"},
      {{"0.0.0.0/32"}, "маршрут нужен самой системе: 0.0.0.0/32"},
      {{"::/128"}, "маршрут нужен самой системе: ::/128"},
      // Wider than a range: the host's own, more specific routes keep it.
      {{"96.0.0.0/3"}, ""},
      {{"192.0.0.0/2"}, ""},
      {{"fe00::/7"}, ""},
      {{"0.0.0.0/1"}, ""},
      {{"127.0.0.1", "96.0.0.0/3"}, ""},  // inside a wider routed prefix: no route of its own
      {{"127.0.0.1", "0.0.0.0/0"}, ""},   // everything: the four halves
      {{"169.255.0.0/16", "223.255.255.255", "fec0::/10"}, ""},  // beside the ranges
  };
  for (const Case& c : cases) {
    const Result<RoutePlan> plan = plan_routes(c.allowed_ips);
    EXPECT_EQ(plan.ok() ? "" : plan.error(), c.error) << c.allowed_ips.front();
  }
}

std::vector<std::string> distinct_host_prefixes(std::size_t count) {
  std::vector<std::string> prefixes;
  for (std::size_t i = 0; i < count; ++i)
    prefixes.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  return prefixes;
}

TEST(RoutePlan, more_than_256_routes_are_refused_after_merging) {
  // The limit itself is still accepted; 257 is the first count refused.
  EXPECT_TRUE(plan_routes(distinct_host_prefixes(256)).ok());

  const Result<RoutePlan> over = plan_routes(distinct_host_prefixes(257));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "слишком много маршрутов в конфигурации (не больше 256)");

  // The limit applies after nested prefixes are dropped: 301 entries shrink to the one /16.
  std::vector<std::string> merged = distinct_host_prefixes(300);
  merged.push_back("10.1.0.0/16");
  EXPECT_EQ(commands_for(merged), Commands{net("10.1.0.0/16")});
  // Here 301 prefixes remain after merging, yet the plan is accepted: a covered family is looked
  // for before the count, and the full plan has just four routes.
  std::vector<std::string> full = distinct_host_prefixes(300);
  full.push_back("::/0");
  EXPECT_EQ(commands_for(full), FOUR_ROUTES);
}

TEST(RoutePlan, covers_the_addresses_that_go_into_the_tunnel) {
  // Planned from IPv4 alone, the full plan must still cover IPv6 addresses.
  const RoutePlan split = plan_routes({"10.20.0.0/16", "fd00::/64", "192.0.2.7"}).value();
  const RoutePlan full = plan_routes({"0.0.0.0/0"}).value();
  struct Case {
    const RoutePlan& plan;
    const char* address;
    bool covered;
  };
  const Case cases[] = {
      {split, "10.20.255.1", true}, {split, "10.21.0.1", false},        {split, "192.0.2.7", true},
      {split, "192.0.2.8", false},  {split, "fd00::9", true},           {split, "fd00:0:0:1::9", false},
      {split, "fd00::9%en0", true}, {split, "::ffff:10.20.0.1", false}, {split, "example.com", false},
      {split, "", false},           {full, "203.0.113.7", true},        {full, "2001:db8::7", true},
      {full, "fe80::1%en0", true},  {full, "not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(covers(c.plan, c.address), c.covered) << c.address;
}

TEST(RoutePlan, only_covered_endpoints_need_a_host_route_in_their_order) {
  const RoutePlan split = plan_routes({"10.20.0.0/16", "2001:db8::/32"}).value();
  const RoutePlan full = plan_routes({}).value();
  const std::vector<std::string> endpoints = {"203.0.113.7", "2001:db8::7", "10.20.0.9", "fe80::1%en0"};
  // The result keeps the order of the endpoints, IPv6 first here, although the plan lists IPv4
  // first.
  EXPECT_EQ(covered(split, endpoints), (std::vector<std::string>{"2001:db8::7", "10.20.0.9"}));
  EXPECT_EQ(covered(full, endpoints), endpoints);
  EXPECT_EQ(covered(split, {}), std::vector<std::string>{});
}

// Random prefixes over a few narrow ranges, so that they nest and repeat:
// whatever is accepted lies inside the plan, and the routed prefixes never
// overlap (each is inside no other).
TEST(RoutePlan, every_allowed_address_is_routed_and_no_routed_prefix_lies_inside_another) {
  // The fixed seed lets a failing round come back on the next run.
  std::mt19937 random(25);
  const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> entries;
    std::vector<std::string> addresses;
    // Counting down to zero inclusive makes 1 to 12 entries. An empty list would yield the full
    // plan and break the check on it below.
    for (int i = pick(12); i >= 0; --i) {
      if (pick(2) == 0) {
        const std::string address =
            "10." + std::to_string(pick(3)) + "." + std::to_string(pick(4)) + "." + std::to_string(pick(256));
        entries.push_back(address + "/" + std::to_string(8 + pick(25)));
        addresses.push_back(address);
      } else {
        const std::string address = "fd00:" + std::to_string(pick(3)) + "::" + std::to_string(pick(100));
        entries.push_back(address + "/" + std::to_string(16 + pick(113)));
        addresses.push_back(address);
      }
    }
    const Result<RoutePlan> plan = plan_routes(entries);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_FALSE(plan.value().full);
    for (const std::string& address : addresses) EXPECT_TRUE(covers(plan.value(), address)) << address;
    const std::vector<RoutedPrefix>& routed = plan.value().prefixes;
    for (std::size_t i = 0; i < routed.size(); ++i) {
      // Two prefixes are either apart or one holds the other, so it is enough to test whether
      // one's first address lies in the other. Both orders of a pair are tried because either may
      // be the wider.
      for (std::size_t j = 0; j < routed.size(); ++j) {
        if (i == j) continue;
        const RoutePlan alone{false, {routed[i]}};
        const std::string inner = prefix_text(routed[j]);
        // covers takes a bare address, so the length is cut off first.
        EXPECT_FALSE(covers(alone, inner.substr(0, inner.find('/'))))
            << prefix_text(routed[j]) << " starts inside " << prefix_text(routed[i]);
      }
    }
  }
}

}  // namespace
}  // namespace zelto
