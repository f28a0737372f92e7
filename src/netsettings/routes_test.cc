#include "netsettings/routes.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

const std::string ROUTE_GET_DEFAULT =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.0.2.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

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
  for (const auto& c : cases) EXPECT_EQ(parse_gateway(c.output, false), c.gateway) << c.output;
}

TEST(ParseGateway, an_ipv6_gateway_keeps_its_colons_and_scope) {
  struct Case {
    std::string output;
    std::optional<std::string> gateway;
  };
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
  EXPECT_FALSE(is_ipv6_host("fd00:"));
  EXPECT_FALSE(is_ipv6_host("192.0.2.1"));
  EXPECT_FALSE(is_ipv6_host("vpn.example.org"));
  EXPECT_FALSE(is_ipv6_host(""));
}

TEST(IsNumericAddress, only_numeric_addresses_pass) {
  struct Case {
    std::string text;
    bool numeric;
  };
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

TEST(ParseRouteAnswer, the_gateway_only_when_numeric_and_the_interface) {
  struct Case {
    std::string output;
    bool ipv6;
    RouteAnswer answer;
  };
  const Case cases[] = {
      {ROUTE_GET_DEFAULT, false, {"192.0.2.1", "en0"}},
      {"   route to: 203.0.113.7\ndestination: 203.0.113.7\n    gateway: 192.0.2.1\n  interface: en0\n",
       false,
       {"192.0.2.1", "en0"}},
      {"   route to: 203.0.113.7\ndestination: 0.0.0.0\n       mask: 128.0.0.0\n  interface: utun7\n",
       false,
       {"", "utun7"}},
      {"   route to: 2001:db8::20\n    gateway: fe80::1%en0\n  interface: en0\n", true, {"fe80::1%en0", "en0"}},
      {"    gateway: link#5\n  interface: en5\n", false, {"", "en5"}},
      {"    gateway: -host\n  interface: en0\n", false, {"", "en0"}},
      {"", false, {}},  // "not in table"
  };
  for (const Case& c : cases) EXPECT_EQ(parse_route_answer(c.output, c.ipv6), c.answer) << c.output;
}

}  // namespace
}  // namespace zelto
