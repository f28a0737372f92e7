/*
 * Checks the parts of the route code that only work on text and values: reading `route -n get`
 * output, telling numeric addresses from other texts, deciding whose a host route is, and writing
 * the arguments and prefixes of routes. The larger tests are tables of cases run in one loop that
 * prints the case on a mismatch, so a new case is one more entry. The two sample outputs are
 * shared between tests. No test here starts a command, so the order of steps in add_routes is not
 * covered.
 */
#include "netsettings/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

// A whole answer, with the mask line and the two lines of metrics that no parser here reads, to
// show that they do not get in the way.
const std::string ROUTE_GET_DEFAULT =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.0.2.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

// This gateway has colons and a scope, which the IPv4 reading would cut at "fe80".
const std::string ROUTE_GET_INET6_DEFAULT =
    "   route to: ::\n"
    "destination: ::\n"
    "       mask: default\n"
    "    gateway: fe80::1%en0\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";

TEST(ParseGateway, the_first_gateway_line_gives_the_ipv4_gateway) {
  struct Case {
    std::string output;
    // nullopt means no gateway; parse_gateway never returns an empty string, since a blank value
    // gives nullopt too.
    std::optional<std::string> gateway;
  };
  const Case cases[] = {
      {ROUTE_GET_DEFAULT, "192.0.2.1"},
      {"", std::nullopt},
      {"gateway: 10.0.0.1", "10.0.0.1"},
      {"\t \tgateway:10.0.0.1\r\n", "10.0.0.1"},
      {"\xC2\xA0gateway: 10.0.0.1", "10.0.0.1"},        // any Unicode white space before it
      {"Gateway: 10.0.0.1\n", std::nullopt},            // compared in lower case exactly
      {"gateway : 10.0.0.1\n", std::nullopt},           // no blank before the colon
      {"gateway:\ngateway: 10.0.0.1\n", std::nullopt},  // only the first gateway line counts
      {"gateway:   \t\ngateway: 10.0.0.1\n", std::nullopt},
      {"x gateway: 10.0.0.1\n", std::nullopt},
      {"gateway: fe80::1\n", "fe80"},                      // cut at the second colon
      {"gateway: 10.0.0.1 via x: y\n", "10.0.0.1 via x"},  // text up to the second colon stays
      {"gateway: a b \n", "a b"},
      {"  route to: default\ngateway: 10.0.0.2\ngateway: 10.0.0.3\n", "10.0.0.2"},
  };
  // The value is cut and trimmed but not checked, which is why "a b" passes here. Dropping what is
  // not an address is left to parse_route_answer.
  for (const auto& c : cases) EXPECT_EQ(parse_gateway(c.output, false), c.gateway) << c.output;
}

TEST(ParseGateway, an_ipv6_gateway_keeps_its_colons_and_scope) {
  struct Case {
    std::string output;
    std::optional<std::string> gateway;
  };
  // Blanks and the carriage return around the value go, while everything inside it stays.
  const Case cases[] = {
      {ROUTE_GET_INET6_DEFAULT, "fe80::1%en0"},
      {"gateway: 2001:db8::1\n", "2001:db8::1"},
      {"  gateway:  fe80::1%en0  \r\n", "fe80::1%en0"},
      {"gateway:\n", std::nullopt},
      {"Gateway: fe80::1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gateway(c.output, true), c.gateway) << c.output;
}

TEST(IsIpv6Host, only_a_numeric_ipv6_address_is_an_ipv6_host) {
  EXPECT_TRUE(is_ipv6_host("fd00::1"));
  EXPECT_TRUE(is_ipv6_host("fe80::1%en0"));
  // A colon is not enough; the text must parse as a whole address.
  EXPECT_FALSE(is_ipv6_host("fd00:"));
  EXPECT_FALSE(is_ipv6_host("192.0.2.1"));
  // False does not mean IPv4: names and the empty text give it too. That is why add_routes asks
  // is_numeric_address as well before it adds a route.
  EXPECT_FALSE(is_ipv6_host("vpn.example.org"));
  EXPECT_FALSE(is_ipv6_host(""));
}

TEST(IsNumericAddress, only_numeric_addresses_pass) {
  struct Case {
    std::string text;
    bool numeric;
  };
  // The texts that pass are given to route as hosts, so words it would read otherwise, such as
  // "-ifscope" or "default", must fail. A scope goes with IPv6 only, once, not empty and not
  // starting with "-". The last text is the 11 characters of an address and a NUL, 12 in all: it
  // must be judged by its full length, where a C string would end at the NUL and pass.
  const Case cases[] = {
      {"203.0.113.7", true},
      {"2001:db8::7", true},
      {"::1", true},
      {"::ffff:192.0.2.1", true},
      {"fe80::1%en0", true},
      {"fe80::1%utun12", true},
      {"", false},
      {"vpn.example.org", false},
      {"-ifscope", false},
      {"default", false},
      {"203.0.113", false},
      {"203.0.113.7 ", false},
      {" 203.0.113.7", false},
      {"203.0.113.256", false},
      {"fd00:", false},
      {"fe80::1%", false},
      {"fe80::1%-x", false},
      {"fe80::1%en0%en1", false},
      {"203.0.113.7%en0", false},
      {std::string("203.0.113.7\0", 12), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_numeric_address(c.text), c.numeric) << c.text;
}

TEST(ParseRouteAnswer, the_gateway_only_when_numeric_the_interface_the_destination_and_the_host_flag) {
  struct Case {
    std::string output;
    bool ipv6;
    // Written in the order gateway, interface, destination, host; fields left out are empty and
    // false.
    RouteAnswer answer;
  };
  const Case cases[] = {
      {ROUTE_GET_DEFAULT, false, {"192.0.2.1", "en0", "default", false}},
      {"   route to: 203.0.113.7\ndestination: 203.0.113.7\n    gateway: 192.0.2.1\n  interface: en0\n"
       "      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n",
       false,
       {"192.0.2.1", "en0", "203.0.113.7", true}},
      {"   route to: 203.0.113.7\ndestination: default\n       mask: 128.0.0.0\n  interface: utun7\n"
       "      flags: <UP,DONE,STATIC>\n",
       false,
       {"", "utun7", "default", false}},
      {"   route to: 2001:db8::20\ndestination: ::\n       mask: 8000::\n    gateway: fe80::1%en0\n"
       "  interface: en0\n      flags: <UP,GATEWAY,DONE>\n",
       true,
       {"fe80::1%en0", "en0", "::", false}},
      {"    gateway: link#5\n  interface: en5\n", false, {"", "en5"}},
      {"    gateway: -host\n  interface: en0\n", false, {"", "en0"}},
      {"destination: 10.0.0.1\n      flags: <UP,GATEWAY,HOSTILE,DONE>\n", false, {"", "", "10.0.0.1", false}},
      {"      flags: <HOST>\n      flags: <UP>\n", false, {"", "", "", true}},
      {"      flags: UP,HOST\n", false, {"", "", "", true}},
      {"", false, {}},  // "not in table"
  };
  for (const Case& c : cases) EXPECT_EQ(parse_route_answer(c.output, c.ipv6), c.answer) << c.output;
}

TEST(UsersHostRoute, only_a_host_route_of_the_endpoint_itself_that_no_earlier_tunnel_of_ours_left) {
  // These two are the user's routes in the cases below, until the endpoint is listed in `ours`.
  const RouteAnswer host_route{"192.0.2.254", "en0", "203.0.113.7", true};
  const RouteAnswer host6_route{"fe80::9%en0", "en0", "2001:db8::7", true};
  struct Case {
    const char* name;
    // A Result, so that a case can hold either an answer or the error of a query that could not
    // tell.
    Result<RouteAnswer> before;
    std::string endpoint;
    std::vector<std::string> ours;
    bool users;
  };
  // Some refused cases differ from a user's route in one point only. The split route has the
  // endpoint's address as destination but no host flag; the route of another address has the flag
  // but ends in 8, not 7. In the case of our own route the endpoint is second in `ours`, so the
  // whole list must be searched.
  const Case cases[] = {
      {"a host route of its own", host_route, "203.0.113.7", {}, true},
      {"an IPv6 host route of its own, written otherwise", host6_route, "2001:DB8:0:0::7", {}, true},
      {"the covering default route", RouteAnswer{"192.0.2.1", "en0", "default", false}, "203.0.113.7", {}, false},
      {"a split route of the tunnel", RouteAnswer{"", "utun7", "203.0.113.0", false}, "203.0.113.0", {}, false},
      {"a host route of another address", RouteAnswer{"192.0.2.1", "en0", "203.0.113.8", true}, "203.0.113.7", {},
       false},
      {"ours, left by a down that could not delete it", host_route, "203.0.113.7", {"198.51.100.3", "203.0.113.7"},
       false},
      {"not in table", RouteAnswer{}, "203.0.113.7", {}, false},
      {"the query could not tell", Error{"/sbin/route: timed out after 5 s", ErrorKind::unknown}, "203.0.113.7", {},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_users_host_route(c.before, c.endpoint, c.ours), c.users) << c.name;
}

TEST(RouteDeleteArgs, bound_to_the_interface_or_by_destination_in_the_prefixs_family) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string prefix;
    std::string interface;
    Args args;
  };
  // The family follows from the prefix alone. With no interface the pair "-interface" and name is
  // left out entirely, not passed with an empty name.
  const Case cases[] = {
      {"0.0.0.0/1", "utun7", {"-nq", "delete", "-net", "0.0.0.0/1", "-interface", "utun7"}},
      {"::/1", "utun7", {"-nq", "delete", "-inet6", "-net", "::/1", "-interface", "utun7"}},
      {"10.99.0.0/16", "", {"-nq", "delete", "-net", "10.99.0.0/16"}},
      {"fd99::/64", "", {"-nq", "delete", "-inet6", "-net", "fd99::/64"}},
  };
  for (const Case& c : cases) EXPECT_EQ(route_delete_args(c.prefix, c.interface), c.args) << c.prefix;
}

TEST(PlanRouteTexts, the_plans_prefixes_in_its_order) {
  const Result<RoutePlan> full = plan_routes({"0.0.0.0/0"});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(plan_route_texts(full.value()), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  const Result<RoutePlan> split = plan_routes({"2001:db8::7/128", "10.99.1.2/16", "fd99::/64", "198.51.100.7"});
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(plan_route_texts(split.value()),
            (std::vector<std::string>{"10.99.0.0/16", "198.51.100.7/32", "2001:db8::7/128", "fd99::/64"}));
}

}  // namespace
}  // namespace zelto
