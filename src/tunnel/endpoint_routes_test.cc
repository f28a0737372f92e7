/*
 * Checks the two steps of the endpoint route lookup that run no command: which families get a
 * whole-table read, and which table rows are accepted as an answer. Tables are built by hand and
 * passed in, so the cases do not depend on the routes of the machine running them.
 */
#include "tunnel/endpoint_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

// The threshold holds per family, not for the total: one IPv4 and one IPv6 endpoint make two, yet
// neither family reaches TABLE_READ_FROM and no table is read.
TEST(TableReads, a_family_with_several_endpoints_to_ask_has_its_table_read_whole) {
  const struct {
    std::vector<std::string> endpoints;
    FamiliesNeeded reads;
  } cases[] = {
      {{}, {false, false}},
      {{"203.0.113.7"}, {false, false}},
      {{"203.0.113.7", "198.51.100.9"}, {true, false}},
      {{"203.0.113.7", "2001:db8::30"}, {false, false}},
      {{"2001:db8::30", "2001:db8::31", "203.0.113.7"}, {false, true}},
      {{"2001:db8::30", "2001:db8::31", "203.0.113.7", "198.51.100.9"}, {true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(table_reads(c.endpoints), c.reads) << c.endpoints.size();
}

TEST(AnswersFromTables, only_a_host_route_listed_as_recorded_spares_its_own_query) {
  const std::vector<AppliedRoute> applied = {{"203.0.113.7", "192.0.2.1"},
                                             {"198.51.100.9", "192.0.2.1"},
                                             {"198.51.100.10", "192.0.2.1"},
                                             {"198.51.100.11", "192.0.2.1"},
                                             {"2001:db8::30", "fe80::1%en0"}};
  const std::vector<std::string> endpoints = {"203.0.113.7", "198.51.100.9", "198.51.100.10", "198.51.100.11",
                                              "2001:db8::30"};
  const std::vector<TableRoute> v4 = {
      {"default", "192.0.2.1", "UGScg", "en0"},
      {"203.0.113.7", "192.0.2.1", "UGHS", "en0"},     // as recorded
      {"198.51.100.9", "192.0.2.99", "UGHS", "en0"},   // through another gateway
      {"198.51.100.10", "192.0.2.1", "UGHS", "utun7"},  // into the tunnel
      {"198.51.100.11", "192.0.2.1", "UGS", "en0"},     // no host route
  };
  const std::vector<TableRoute> v6 = {{"2001:db8::30", "fe80::1%en0", "UGHS", "en0"}};
  const struct {
    const char* name;
    TablesSeen tables;
    std::vector<std::string> answered;
  } cases[] = {
      {"both read", {v4, v6}, {"2001:db8::30", "203.0.113.7"}},
      {"IPv4 only", {v4, std::nullopt}, {"203.0.113.7"}},
      {"IPv6 could not tell", {v4, Error{"netstat: timed out", ErrorKind::unknown}}, {"203.0.113.7"}},
      {"none read", {}, {}},
  };
  for (const auto& c : cases) {
    const auto answers = answers_from_tables(applied, endpoints, c.tables, "utun7");
    std::vector<std::string> answered;
    for (const auto& [endpoint, answer] : answers) {
      ASSERT_TRUE(answer.ok()) << c.name;
      // Index 4 is the IPv6 record and index 0 is 203.0.113.7. A wrongly accepted endpoint is
      // compared with record 0 here and then caught by the list comparison below.
      EXPECT_EQ(answer.value().gateway, applied[endpoint == "2001:db8::30" ? 4 : 0].gateway) << c.name;
      answered.push_back(endpoint);
    }
    EXPECT_EQ(answered, c.answered) << c.name;
  }
}

// The row would be a perfect match, but with `applied` empty there is no gateway to hold it
// against.
TEST(AnswersFromTables, an_endpoint_with_no_route_recorded_is_asked_on_its_own) {
  const std::vector<TableRoute> v4 = {{"203.0.113.7", "192.0.2.1", "UGHS", "en0"}};
  const auto answers = answers_from_tables({}, {"203.0.113.7"}, TablesSeen{v4, std::nullopt}, "utun7");
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace zelto
