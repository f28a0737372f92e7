/*
 * Checks the request table and its parser without running any handler. Some tests feed literal
 * commands to parse_request, others walk the rows of requests(), so a newly added row is checked
 * too.
 */
#include "control/requests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/protocol.h"

namespace zelto {
namespace {

// The reply is 60 bytes: 23 of JSON around 37 of text, whose Cyrillic letters take two bytes each.
// Parsing does not trim, so the no-break space before "ping" makes it unknown.
TEST(ParseRequest, ping_is_known_and_everything_unrecognised_unknown) {
  EXPECT_EQ(parse_request("ping").name(), "ping");
  EXPECT_EQ(UNKNOWN_COMMAND_REPLY.size(), 60u);
  for (const char* command : {"", "PING", "Ping", "ping now", "pingx", "stat", "statuss", "Down", "up", "up\tx", "upx",
                              "u p", "\xC2\xA0ping"}) {
    EXPECT_EQ(parse_request(command).row, nullptr) << command;
  }
}

// Only one space is cut: "up  x" leaves " x". "up " is 3 bytes, not more than the name plus one,
// so it matches nothing.
TEST(ParseRequest, up_takes_everything_after_the_first_space) {
  const Request two_spaces = parse_request("up  x");
  EXPECT_EQ(two_spaces.name(), "up");
  EXPECT_EQ(two_spaces.argument, " x");
  EXPECT_EQ(parse_request("up [Interface]\\nAddress = 10.0.0.2/32").argument, "[Interface]\\nAddress = 10.0.0.2/32");
  EXPECT_EQ(parse_request("status").name(), "status");
  EXPECT_EQ(parse_request("down").name(), "down");
  EXPECT_EQ(parse_request("up ").row, nullptr);
}

TEST(Requests, every_name_is_one_request_and_recognises_its_own_command) {
  std::set<std::string_view> names;
  for (const RequestRow& row : requests()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    const std::string command = row.takes == Takes::nothing ? std::string(row.name) : std::string(row.name) + " x";
    // Comparing addresses shows that no earlier row takes this command, since the first match
    // wins.
    EXPECT_EQ(parse_request(command).row, &row) << command;
  }
  for (const std::string_view name : {"ping", "status", "down", "up", "killswitch", "killswitch on", "killswitch off"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

// Rows that take nothing compare the whole command, so "killswitch" cannot capture "killswitch on"
// although it is its prefix.
TEST(ParseRequest, the_kill_switch_requests_are_exactly_their_words) {
  EXPECT_EQ(parse_request("killswitch").name(), "killswitch");
  EXPECT_EQ(parse_request("killswitch on").name(), "killswitch on");
  EXPECT_EQ(parse_request("killswitch off").name(), "killswitch off");
  for (const char* command : {"killswitch  on", "killswitch ON", "killswitch on ", "killswitch toggle", "killswitchon"}) {
    EXPECT_EQ(parse_request(command).row, nullptr) << command;
  }
}

// A new row logged as listed fails here until its name joins this condition.
TEST(Requests, only_the_requests_that_change_the_host_are_listed_in_the_log) {
  for (const RequestRow& row : requests()) {
    const bool changes_the_host =
        row.name == "up" || row.name == "down" || row.name == "killswitch on" || row.name == "killswitch off";
    EXPECT_EQ(row.logged, changes_the_host ? Logged::listed : Logged::counted) << row.name;
  }
}

}  // namespace
}  // namespace zelto
