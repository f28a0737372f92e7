/*
 * Checks how the text of `netstat -rn` becomes rows, and how a host route is then looked up in
 * those rows. Two sample tables, one for each family, feed both the first parsing test and the
 * lookup test, so a changed sample row also moves the counts, indexes and answers expected of it.
 * The other parsing tests bring small tables of their own: columns in another order, rows that
 * cannot be read, outputs without a usable header. No command is run, as the inputs are all
 * strings.
 */
#include "netsettings/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

// As netstat -rn prints it (netstat.tproj/route.c: pr_family, pr_rthdr,
// np_rtentry): the Expire column empty, a number or "!".
const std::string IPV4_TABLE =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \n"
    "192.168.1          link#6             UCS                   en0      !\n"
    "192.168.1.1        a4:2b:b0:de:ad:be  UHLWIir               en0   1195\n"
    "203.0.113.7        192.168.1.1        UGHS                  en0       \n"
    "198.51.100.9       link#6             UHS                   en0       \n"
    "10.8.0.0/16        10.8.0.2           UGS                 utun7       \n";

// A scope belongs to its field: "fe80::1%en0" must come out whole, as the lookup test expects it
// back as a gateway.
const std::string IPV6_TABLE =
    "Routing tables\n"
    "\n"
    "Internet6:\n"
    "Destination                             Gateway                                 Flags               Netif Expire\n"
    "default                                 fe80::1%en0                             UGcg                  en0       \n"
    "::1                                     ::1                                     UHL                   lo0       \n"
    "2001:db8::30                            fe80::1%en0                             UGHS                  en0       \n"
    "fe80::%lo0/64                           fe80::1%lo0                             UcI                   lo0       \n";

TEST(ParseNetstatRoutes, reads_each_row_by_the_columns_its_header_names) {
  const Result<std::vector<TableRoute>> v4 = parse_netstat_routes(IPV4_TABLE);
  // ASSERT, not EXPECT: the lines below use value() and index into the rows, so they need a good
  // result of the expected size.
  ASSERT_TRUE(v4.ok()) << v4.error();
  ASSERT_EQ(v4.value().size(), 8u);
  EXPECT_EQ(v4.value()[0], (TableRoute{"default", "192.168.1.1", "UGScg", "en0"}));
  // This row has a number under Expire, five fields where the first row has four, and the extra
  // one must not disturb the others.
  EXPECT_EQ(v4.value()[4], (TableRoute{"192.168.1.1", "a4:2b:b0:de:ad:be", "UHLWIir", "en0"}));
  EXPECT_EQ(v4.value()[7], (TableRoute{"10.8.0.0/16", "10.8.0.2", "UGS", "utun7"}));
  const Result<std::vector<TableRoute>> v6 = parse_netstat_routes(IPV6_TABLE);
  ASSERT_TRUE(v6.ok()) << v6.error();
  ASSERT_EQ(v6.value().size(), 4u);
  EXPECT_EQ(v6.value()[2], (TableRoute{"2001:db8::30", "fe80::1%en0", "UGHS", "en0"}));
}

TEST(ParseNetstatRoutes, columns_are_found_by_name_whatever_their_place) {
  // The form of netstat -rnl: more columns, Netif further on.
  const std::string wide =
      "Routing tables\n\nInternet:\n"
      "Destination        Gateway            RT_IFA             Flags         Refs      Use    Mtu          Netif Expire\n"
      "203.0.113.7        192.168.1.1        192.168.1.20       UGHS             0        3   1500            en0\n";
  // Netif is the eighth of nine names and the row has eight fields. That is enough, because the
  // missing ninth, Expire, is not read.
  const Result<std::vector<TableRoute>> routes = parse_netstat_routes(wide);
  ASSERT_TRUE(routes.ok()) << routes.error();
  EXPECT_EQ(routes.value(), (std::vector<TableRoute>{{"203.0.113.7", "192.168.1.1", "UGHS", "en0"}}));
  const std::string reordered =
      "Internet:\nNetif Flags Gateway Destination\nen0 UGHS 192.168.1.1 203.0.113.7\n";
  // With Netif first and Destination last, reading by position would make "en0" the destination.
  ASSERT_TRUE(parse_netstat_routes(reordered).ok());
  EXPECT_EQ(parse_netstat_routes(reordered).value(),
            (std::vector<TableRoute>{{"203.0.113.7", "192.168.1.1", "UGHS", "en0"}}));
}

TEST(ParseNetstatRoutes, rows_it_cannot_read_are_left_out_and_an_answer_without_a_table_is_an_error) {
  const std::string odd =
      "Routing tables\n\nInternet:\n"
      "Destination        Gateway            Flags               Netif Expire\n"
      "203.0.113.7        192.168.1.1        UGHS\n"           // too few fields
      "203.0.113.8        192.168.1.1                        en0   1195\n"  // no flags: en0 is no flag letters
      "203.0.113.9        192.168.1.1        UGHS                  en0\n";
  const Result<std::vector<TableRoute>> routes = parse_netstat_routes(odd);
  ASSERT_TRUE(routes.ok()) << routes.error();
  // The second row has four fields, as many as are read, so counting does not refuse it. By place
  // "en0" falls under Flags and "1195" under Netif, and only the check of the flag letters keeps
  // it out.
  EXPECT_EQ(routes.value(), (std::vector<TableRoute>{{"203.0.113.9", "192.168.1.1", "UGHS", "en0"}}));

  // The last output has all four columns in its header, so what makes it an error is the byte
  // 0xFF, which UTF-8 text cannot hold.
  const std::string refused[] = {
      "",
      "netstat: illegal option -- x\n",
      "Routing tables\n\nInternet:\nDestination Gateway Flags Expire\n203.0.113.7 192.168.1.1 UGHS en0\n",
      "Routing tables\n\nInternet:\n203.0.113.7        192.168.1.1        UGHS                  en0\n",
      std::string("Internet:\nDestination Gateway Flags Netif\n\xff\n"),
  };
  for (const std::string& output : refused) {
    const Result<std::vector<TableRoute>> result = parse_netstat_routes(output);
    ASSERT_FALSE(result.ok()) << output;
    // The kind matters as much as the failure: unknown is "could not tell", which a caller must
    // not take for a table that was read and lacks the route.
    EXPECT_EQ(result.error_kind(), ErrorKind::unknown) << output;
  }
}

TEST(ParseNetstatRoutes, a_section_without_a_header_of_its_own_is_not_read_with_the_one_before) {
  // The row under "Internet6:" would fit the columns of the first section, so it stays out only if
  // those columns are forgotten when a new section begins. One good header is enough for the
  // output as a whole to succeed.
  const std::string two =
      "Internet:\nDestination Gateway Flags Netif\n203.0.113.7 192.168.1.1 UGHS en0\n"
      "\nInternet6:\n2001:db8::30 fe80::1%en0 UGHS en0\n";
  const Result<std::vector<TableRoute>> routes = parse_netstat_routes(two);
  ASSERT_TRUE(routes.ok());
  EXPECT_EQ(routes.value(), (std::vector<TableRoute>{{"203.0.113.7", "192.168.1.1", "UGHS", "en0"}}));
}

TEST(HostRouteIn, finds_a_host_route_by_its_address_as_route_get_would_answer) {
  const std::vector<TableRoute> v4 = parse_netstat_routes(IPV4_TABLE).value();
  const std::vector<TableRoute> v6 = parse_netstat_routes(IPV6_TABLE).value();
  // The expected answers give a gateway and an interface only. RouteAnswer compares all its
  // fields, so host_route_in must also leave destination empty and host false.
  const struct {
    const std::vector<TableRoute>* table;
    std::string host;
    std::optional<RouteAnswer> answer;
  } cases[] = {
      {&v4, "203.0.113.7", RouteAnswer{"192.168.1.1", "en0"}},
      {&v4, "198.51.100.9", RouteAnswer{"", "en0"}},         // through a link, not a numeric gateway
      {&v4, "10.8.0.0", std::nullopt},                        // a network's route is no host route
      {&v4, "127.0.0.1", RouteAnswer{"127.0.0.1", "lo0"}},
      {&v4, "203.0.113.70", std::nullopt},
      {&v4, "192.168.1", std::nullopt},                       // not an address
      {&v6, "2001:db8::30", RouteAnswer{"fe80::1%en0", "en0"}},
      {&v6, "2001:0db8:0:0::0030", RouteAnswer{"fe80::1%en0", "en0"}},  // the same address, written otherwise
      {&v6, "2001:db8::31", std::nullopt},
      {&v4, "2001:db8::30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_route_in(*c.table, c.host), c.answer) << c.host;
}

}  // namespace
}  // namespace zelto
