#include "netsettings/address.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

// How the one reader reads a text, as one line: "-" for refused.
std::string read_address(std::string_view text) {
  const std::optional<IpAddress> address = parse_address(text);
  if (!address) return "-";
  return std::string(address->ipv6 ? "v6 " : "v4 ") + address_text(*address) + (is_special_address(*address) ? " special" : "");
}

std::string read_prefix(std::string_view text) {
  const std::optional<IpPrefix> prefix = parse_prefix(text);
  return prefix ? prefix_text(*prefix) : "-";
}

TEST(Address, numeric_addresses_are_read_one_way) {
  struct Case {
    std::string_view text;
    std::string_view read;
  };
  const Case cases[] = {
      {"203.0.113.7", "v4 203.0.113.7"},
      {"2001:db8::9", "v6 2001:db8::9"},
      {"2001:DB8:0::9", "v6 2001:db8::9"},
      {"fe80::1%en0", "v6 fe80::1%en0"},
      {"fe80::1%utun10", "v6 fe80::1%utun10"},
      {"::ffff:203.0.113.7", "v6 ::ffff:203.0.113.7 special"},  // mapped: IPv6 to route, IPv4 on the wire
      {"127.0.0.1", "v4 127.0.0.1 special"},
      {"::1", "v6 ::1 special"},
      {"224.0.0.1", "v4 224.0.0.1 special"},
      {"ff02::1", "v6 ff02::1 special"},
      {"0.0.0.0", "v4 0.0.0.0 special"},
      {"::", "v6 :: special"},
      {"255.255.255.255", "v4 255.255.255.255 special"},
      {"10.8.0.2", "v4 10.8.0.2"},
      // Refused: what inet_pton of the family a colon decides refuses.
      {"010.8.0.2", "-"},  // leading zeros
      {"10.8.2", "-"},     // a shorter form inet_aton would take
      {"10.8.0.2%en0", "-"},  // IPv4 has no scope
      {"fe80::1%", "-"},
      {"fe80::1%en-0", "-"},
      {"fe80::1%en0%en1", "-"},
      {"[2001:db8::9]", "-"},
      {" 10.8.0.2", "-"},
      {"10.8.0.2 ", "-"},
      {"vpn.example.com", "-"},
      {"-ifscope", "-"},
      {"", "-"},
      {std::string_view("10.8.0.2\0", 9), "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_address(c.text), c.read) << c.text;
}

TEST(Address, prefixes_are_read_as_wg_reads_allowed_ips) {
  struct Case {
    std::string_view text;
    std::string_view read;
  };
  const Case cases[] = {
      {"10.20.0.0/16", "10.20.0.0/16"},
      {"10.8.0.2", "10.8.0.2/32"},
      {"fd00::2", "fd00::2/128"},
      {"10.8.0.2/24", "10.8.0.0/24"},  // host bits cleared
      {"fd00::2/64", "fd00::/64"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"10.8.0.2/024", "10.8.0.0/24"},  // leading zeros of the length, as strtoul reads them
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      // Refused.
      {"10.8.0.2/+24", "-"},
      {"10.8.0.2/ 24", "-"},
      {"10.8.0.2/-1", "-"},
      {"10.8.0.2/33", "-"},
      {"fd00::/129", "-"},
      {"10.8.0.2/", "-"},
      {"010.8.0.2/24", "-"},
      {"fe80::1%en0/64", "-"},  // no scope in a prefix
      {"fe80::1/64%en0", "-"},
      {"10.8.0.2/24/8", "-"},
      {"", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_prefix(c.text), c.read) << c.text;
}

TEST(Address, a_prefix_holds_the_addresses_of_its_family_under_its_mask) {
  const IpPrefix v4 = *parse_prefix("10.8.0.2/24");
  const IpPrefix v6 = *parse_prefix("fd00::/64");
  EXPECT_TRUE(contains(v4, *parse_address("10.8.0.200")));
  EXPECT_FALSE(contains(v4, *parse_address("10.8.1.1")));
  EXPECT_TRUE(contains(v6, *parse_address("fd00::9")));
  EXPECT_FALSE(contains(v6, *parse_address("fd00:0:0:1::9")));
  EXPECT_FALSE(contains(*parse_prefix("::/0"), *parse_address("10.8.0.1")));  // never across families
  EXPECT_FALSE(contains(*parse_prefix("::ffff:0:0/96"), *parse_address("10.8.0.1")));
  EXPECT_TRUE(contains(v4, *parse_prefix("10.8.0.128/25")));
  EXPECT_FALSE(contains(*parse_prefix("10.8.0.128/25"), v4));
}

TEST(Address, only_a_text_that_is_no_numeric_address_is_a_host_name) {
  EXPECT_TRUE(is_endpoint_host_name("vpn.example.com"));
  EXPECT_TRUE(is_endpoint_host_name("010.8.0.2"));  // wg would resolve it; route never gets it
  EXPECT_FALSE(is_endpoint_host_name("203.0.113.7"));
  EXPECT_FALSE(is_endpoint_host_name("fe80::1%en0"));
}

}  // namespace
}  // namespace zelto
