/*
 * Pins down the text of a saved record in both directions: what format_state writes, byte for
 * byte, what parse_state makes of regular, odd and broken input, and that a record comes back
 * unchanged from the round trip. Two older readers are copied in and run over newly formatted
 * records, which ties the format to what an earlier version can still read. Everything works on
 * strings in memory, so no state file is read or written.
 */
#include "netsettings/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zelto {

// Lets a failed comparison show the record as its file text instead of raw bytes. GoogleTest finds
// it by argument-dependent lookup, so it has to stand in the namespace of SavedState; inside the
// unnamed namespace below it would not be found.
void PrintTo(const SavedState& state, std::ostream* out) { *out << '"' << format_state(state) << '"'; }

namespace {

TEST(FormatState, no_endpoint_and_no_entries_give_two_line_feeds) {
  // The second line belongs to the first endpoint and stays, empty, when there is none; without it
  // the first entry would move up and be read as the endpoint.
  EXPECT_EQ(format_state({"utun4", {}, {}}), "utun4\n\n");
}

TEST(FormatState, the_last_entry_line_has_no_line_feed) {
  EXPECT_EQ(format_state({"utun4", {"203.0.113.7"}, {{"Wi-Fi", "Empty"}}}), "utun4\n203.0.113.7\nWi-Fi\tEmpty");
  // Entries come out in the sorted order of the map. An empty value still gets its tab, so the
  // service itself is not lost.
  EXPECT_EQ(format_state({"utun4", {"203.0.113.7"}, {{"USB LAN", "192.0.2.53 192.0.2.54"}, {"Wi-Fi", ""}}}),
            "utun4\n203.0.113.7\nUSB LAN\t192.0.2.53 192.0.2.54\nWi-Fi\t");
}

TEST(StateFile, a_state_written_reads_back_the_same) {
  // Besides plain records, the cases hold values that could be mistaken for something else: names
  // with blanks around them, an empty service name, and services called "route 1" and "unlisted
  // x", which begin like the prefixed lines and are told apart only by the separator that follows
  // the name.
  const SavedState states[] = {
      {"utun4", {}, {}},
      {"", {}, {}},
      {"utun4", {"203.0.113.7"}, {{"Wi-Fi", "Empty"}, {"USB LAN", "192.0.2.53 192.0.2.54"}}},
      {" utun 9 ", {" fd00::1 "}, {{"", ""}, {"Thunderbolt Bridge", ""}, {"Сеть", "10.0.0.1"}}},
      {"utun4", {}, {{"VPN (L2TP)", "Empty"}}},
      {"utun4", {"1.2.3.4"}, {{"Wi-Fi", "Empty"}}, {{"Wi-Fi", "corp.example lab"}, {"USB LAN", ""}}},
      {"utun4", {}, {}, {{"Wi-Fi", "Empty"}}},
      {"utun4", {"203.0.113.7"}, {}, {}, true, {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}},
      {"utun4", {}, {{"USB LAN", "Empty"}}, {}, false, {"10.99.0.0/16"}, {"203.0.113.7", "2001:db8::7"}, {"USB LAN"}},
      {"utun4", {}, {{"route 1", "Empty"}}, {{"unlisted x", "a.example"}}, true, {}, {}, {"198.51.100.3"},
       {"route 1", "unlisted x"}},
  };
  for (const auto& state : states) {
    const auto back = parse_state(format_state(state));
    ASSERT_TRUE(back.has_value()) << format_state(state);
    // The defaulted comparison covers every field of SavedState, but a new field that the format
    // forgets is noticed only if one of the cases above sets it to something other than its
    // default.
    EXPECT_EQ(*back, state);
  }
}

TEST(ParseState, route_user_route_and_unlisted_lines_are_read_by_their_prefix_and_need_a_value) {
  const auto state = parse_state(
      "utun4\n203.0.113.7\nroute 0.0.0.0/1\nroute \nroute ::/1\nuser-route 198.51.100.3\nuser-route \n"
      "old-endpoint 192.0.2.9\nold-endpoint \n"
      "unlisted USB LAN\nunlisted \nWi-Fi\tEmpty\nrouted 10.0.0.0/8");
  ASSERT_TRUE(state.has_value());
  SavedState expected{"utun4", {"203.0.113.7"}, {{"Wi-Fi", "Empty"}}};
  expected.routes = {"0.0.0.0/1", "::/1"};
  expected.user_routes = {"198.51.100.3"};
  expected.old_endpoints = {"192.0.2.9"};
  expected.unlisted = {"USB LAN"};
  EXPECT_EQ(*state, expected);
}

TEST(ParseState, a_record_of_the_previous_version_has_no_routes_of_the_plan) {
  // Only the kinds of line the older format knew. Empty route lists must be a valid outcome here
  // and not a reason to reject the record.
  const auto state = parse_state("utun4\n203.0.113.7\nWi-Fi\tEmpty\nunfinished");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->routes, std::vector<std::string>{});
  EXPECT_EQ(state->user_routes, std::vector<std::string>{});
  EXPECT_FALSE(state->finished);
}

TEST(ParseState, empty_or_invalid_utf8_bytes_give_no_state) {
  // Validity is judged over the whole text, so one bad byte in the last line discards a record
  // whose first lines are fine.
  const std::string absent[] = {
      "",
      "utun4\n\nWi-Fi\tEmpty\n\xFF",
      "utun4\n\nno tab here \xC3\n",  // even in a line that would be skipped
      "\xED\xA0\x80\n",               // an encoded surrogate
      "utun4\xC0\xAF\n",              // an overlong form
  };
  for (const auto& bytes : absent) EXPECT_FALSE(parse_state(bytes).has_value()) << bytes;
}

TEST(ParseState, lines_give_interface_endpoint_and_one_entry_per_tab_line) {
  struct Case {
    std::string bytes;
    SavedState state;
  };
  const Case cases[] = {
      {"utun4", {"utun4", {}, {}}},
      {"utun4\n", {"utun4", {}, {}}},
      {"\n", {"", {}, {}}},
      {"utun4\r\nhost\r\nWi-Fi\tEmpty\r\n", {"utun4", {"host"}, {{"Wi-Fi", "Empty"}}}},
      {"ut\run4\nhost\r\nWi-Fi\tEmpty\r", {"ut\run4", {"host"}, {{"Wi-Fi", "Empty\r"}}}},
      {"u\n\nWi-Fi\t1.1.1.1\nWi-Fi\t9.9.9.9", {"u", {}, {{"Wi-Fi", "9.9.9.9"}}}},
      {"u\n\nwi-fi\t1\nWi-Fi\t2", {"u", {}, {{"wi-fi", "1"}, {"Wi-Fi", "2"}}}},
      {"u\n\nWi-Fi\t", {"u", {}, {{"Wi-Fi", ""}}}},
      {"u\n\n\tEmpty", {"u", {}, {{"", "Empty"}}}},
      {"u\n\nno tab\n\nWi-Fi\tEmpty\n", {"u", {}, {{"Wi-Fi", "Empty"}}}},
      {"u\n\nWi-Fi\ta\tb \t", {"u", {}, {{"Wi-Fi", "a\tb \t"}}}},
      {"  u  \n  h  \n  s  \t  v  ", {"  u  ", {"  h  "}, {{"  s  ", "  v  "}}}},
  };
  for (const auto& c : cases) {
    const auto state = parse_state(c.bytes);
    ASSERT_TRUE(state.has_value()) << c.bytes;
    EXPECT_EQ(*state, c.state) << c.bytes;
  }
}

TEST(FormatState, search_domains_follow_the_servers_on_lines_without_a_tab) {
  // The literal is split after \x1F because a hexadecimal escape takes in every hexadecimal digit
  // that follows, and the "c" of "corp" is one.
  EXPECT_EQ(format_state({"utun4", {}, {{"Wi-Fi", "Empty"}}, {{"Wi-Fi", "corp.example"}, {"USB LAN", ""}}}),
            "utun4\n\nWi-Fi\tEmpty\nUSB LAN\x1F\nWi-Fi\x1F"
            "corp.example");
}

TEST(ParseState, a_unit_separator_line_is_a_search_domain_entry_and_unknown_lines_are_skipped) {
  const auto state = parse_state(
      "u\n\nWi-Fi\x1F"
      "a b\na line of a later version\nWi-Fi\tEmpty\nx\ty\x1Fz\nLAN\x1F");
  ASSERT_TRUE(state.has_value());
  // The tab is looked for before the unit separator: the line "x TAB y 0x1F z" is a server entry
  // for x whose value contains the separator, not a search domain entry.
  EXPECT_EQ(*state, (SavedState{"u", {}, {{"Wi-Fi", "Empty"}, {"x", "y\x1Fz"}}, {{"Wi-Fi", "a b"}, {"LAN", ""}}}));
}

// The previous version's reader, kept here as it was: a tear-down by that
// version after a downgrade must still restore every service's servers.
DnsBackup servers_as_the_previous_version_read_them(std::string_view bytes) {
  DnsBackup backup;
  const std::vector<std::string_view> lines = split_lines(bytes);
  // Entries start at the third line; the interface and the endpoint line are passed over even if
  // they should contain a tab.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto tab = lines[i].find('\t');
    // This is why no line but a server entry may hold a tab: anything with one becomes a service
    // here, and anything without one is ignored.
    if (tab == std::string_view::npos) continue;
    backup[std::string(lines[i].substr(0, tab))] = lines[i].substr(tab + 1);
  }
  return backup;
}

TEST(StateFile, the_previous_version_still_reads_every_servers_entry) {
  const SavedState states[] = {
      {"utun4",
       {"1.2.3.4"},
       {{"Wi-Fi", "Empty"}, {"USB LAN", "192.0.2.53"}},
       {{"Wi-Fi", "corp.example"}, {"USB LAN", ""}}},
      {"utun4", {}, {{"Wi-Fi", ""}}, {{"A", "Empty"}, {"Wi-Fi", "x"}, {"Z", "y"}}},
      {"utun4", {}, {}, {{"Wi-Fi", "Empty"}}},
      {"utun4", {"203.0.113.7"}, {}, {}, true, {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}},
      {"utun4", {}, {{"USB LAN", "Empty"}}, {}, false, {"10.99.0.0/16"}, {"203.0.113.7", "2001:db8::7"}, {"USB LAN"}},
      {"utun4", {}, {{"route 1", "Empty"}}, {{"unlisted x", "a.example"}}, true, {}, {}, {"198.51.100.3"},
       {"route 1", "unlisted x"}},
  };
  for (const auto& state : states) {
    // Comparing the whole map catches both a server entry that went missing and a line of another
    // kind that was taken for one.
    EXPECT_EQ(servers_as_the_previous_version_read_them(format_state(state)), state.dns_backup) << format_state(state);
  }
}

// The previous version's whole reader (parse_state as it was before a record
// held more than one endpoint), kept here as it was: after a downgrade, it
// must still find the first endpoint, every service's entry and whether the
// record is finished.
struct PreviousState {
  std::string interface;
  // Room for one endpoint only, the second line of the file; it is empty when the record has none.
  std::string endpoint_host;
  DnsBackup dns_backup;
  DnsBackup search_backup;
  bool finished = true;
};

std::optional<PreviousState> parse_state_as_the_previous_version(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(bytes);
  if (lines.empty()) return std::nullopt;
  PreviousState state;
  state.interface = lines[0];
  if (lines.size() > 1) state.endpoint_host = lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The order of the tests matters: a service named "unfinished" has a separator after its name
    // and becomes an entry, and only the bare word marks the record.
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      state.dns_backup[std::string(line.substr(0, tab))] = line.substr(tab + 1);
    } else if (const auto unit = line.find('\x1F'); unit != std::string_view::npos) {
      state.search_backup[std::string(line.substr(0, unit))] = line.substr(unit + 1);
    } else if (line == "unfinished") {
      state.finished = false;
    }
  }
  return state;
}

TEST(StateFile, every_endpoint_is_kept_and_the_previous_version_still_reads_the_first_and_every_service) {
  // Each case needs at least one endpoint, because the loop below calls front() on the list. The
  // services "endpoint 1" and "endpoint 2" check that a name which begins like an endpoint line is
  // still read as a service by both parsers.
  const SavedState states[] = {
      {"utun4",
       {"203.0.113.7", "2001:db8::9", "198.51.100.3"},
       {{"Wi-Fi", "Empty"}},
       {{"Wi-Fi", "corp.example"}},
       false},
      {"utun4", {"203.0.113.7", "198.51.100.3"}, {}, {}, true},
      {"utun4", {"203.0.113.7", "198.51.100.3"}, {{"endpoint 1", "x"}}, {{"endpoint 2", ""}}, true},
      {"utun4", {"203.0.113.7"}, {{"Wi-Fi", ""}}},
  };
  for (const SavedState& state : states) {
    const std::string bytes = format_state(state);
    // An empty optional never equals a state, so a record that fails to parse is reported here
    // without a separate check.
    EXPECT_EQ(parse_state(bytes), state) << bytes;
    const std::optional<PreviousState> previous = parse_state_as_the_previous_version(bytes);
    ASSERT_TRUE(previous.has_value()) << bytes;
    EXPECT_EQ(previous->interface, state.interface);
    EXPECT_EQ(previous->endpoint_host, state.endpoints.front()) << bytes;
    EXPECT_EQ(previous->dns_backup, state.dns_backup) << bytes;
    EXPECT_EQ(previous->search_backup, state.search_backup) << bytes;
    EXPECT_EQ(previous->finished, state.finished) << bytes;
  }
  // Further endpoints stand between the second line and the servers, with a prefix and no tab, so
  // the older readers skip them.
  EXPECT_EQ(format_state({"utun4", {"203.0.113.7", "198.51.100.3"}, {{"Wi-Fi", "Empty"}}}),
            "utun4\n203.0.113.7\nendpoint 198.51.100.3\nWi-Fi\tEmpty");
}

TEST(StateFile, an_unfinished_record_says_so_on_a_line_the_previous_parser_skips) {
  const SavedState unfinished{"utun4", {"203.0.113.7"}, {{"Wi-Fi", "Empty"}}, {}, false};
  const std::string bytes = format_state(unfinished);
  EXPECT_EQ(bytes, "utun4\n203.0.113.7\nWi-Fi\tEmpty\nunfinished");
  EXPECT_EQ(parse_state(bytes), unfinished);
  // With no endpoint the empty second line is what keeps "unfinished" from being read as the
  // endpoint.
  EXPECT_EQ(format_state({"utun4", {}, {}, {}, false}), "utun4\n\nunfinished");
  EXPECT_EQ(parse_state("utun4\n\nunfinished"), (SavedState{"utun4", {}, {}, {}, false}));
  // The previous version's file, and a service that happens to be called so.
  EXPECT_TRUE(parse_state("utun4\n203.0.113.7\nWi-Fi\tEmpty")->finished);
  // The tab makes this a server entry, so the record still counts as finished.
  EXPECT_TRUE(parse_state("utun4\n203.0.113.7\nunfinished\tEmpty")->finished);
}

}  // namespace
}  // namespace zelto
