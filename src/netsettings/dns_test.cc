#include "netsettings/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using Names = std::vector<std::string>;

constexpr const char* LEGEND = "An asterisk (*) denotes that a network service is disabled.\n";

TEST(ParseServiceList, the_first_line_is_dropped_whatever_it_holds) {
  EXPECT_EQ(parse_service_list(""), Names{});
  EXPECT_EQ(parse_service_list(LEGEND), Names{});
  EXPECT_EQ(parse_service_list("Wi-Fi"), Names{});
  EXPECT_EQ(parse_service_list("Wi-Fi\nEthernet"), Names{"Ethernet"});
  EXPECT_EQ(parse_service_list(std::string(LEGEND) + "\n  \n\t\n"), Names{});
}

TEST(ParseServiceList, a_line_gives_its_trimmed_name_without_the_disabled_mark) {
  struct Case {
    std::string line;
    Names names;
  };
  const Case cases[] = {
      {"*Wi-Fi", {"Wi-Fi"}},
      {"**Wi-Fi", {"Wi-Fi"}},
      {" *Wi-Fi", {"*Wi-Fi"}},  // a "*" after white space is not at the start
      {"*   ", {}},
      {"* *", {"*"}},
      {"  USB 10/100 LAN  ", {"USB 10/100 LAN"}},
      {"Wi-Fi\r", {"Wi-Fi"}},  // taken off with the line feed after it
      {"*\xC2\xA0"
       "Bluetooth PAN\xE3\x80\x80",
       {"Bluetooth PAN"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_service_list(std::string(LEGEND) + c.line + "\n"), c.names) << c.line;
  }
}

TEST(ParseServiceList, order_and_duplicates_are_kept) {
  EXPECT_EQ(parse_service_list(std::string(LEGEND) + "Wi-Fi\n*Ethernet\n\nWi-Fi\nThunderbolt Bridge"),
            (Names{"Wi-Fi", "Ethernet", "Wi-Fi", "Thunderbolt Bridge"}));
}

TEST(SavedDnsValue, an_answer_is_saved_as_its_words_or_empty) {
  struct Case {
    std::string answer;
    std::string saved;
  };
  const Case cases[] = {
      {"There aren't any DNS Servers set on Wi-Fi.\n", "Empty"},
      {"THERE AREN'T ANY DNS SERVERS SET ON WI-FI.\n", "Empty"},
      {"xaren't anyx", "Empty"},
      {"aren\xE2\x80\x99t any", "aren\xE2\x80\x99t any"},  // a typographic apostrophe is not U+0027
      {"192.0.2.53\n192.0.2.54\n", "192.0.2.53 192.0.2.54"},
      {"  1.1.1.1 \t 8.8.8.8  \r\n", "1.1.1.1 8.8.8.8"},
      {"\n \n\n  ", ""},
      {"", ""},
      {"FD00::1\n", "FD00::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_dns_value(c.answer), c.saved) << c.answer;
}

TEST(RestoreDnsArgs, the_saved_words_or_empty_are_restored) {
  struct Case {
    std::string saved;
    Names args;
  };
  const Case cases[] = {
      {"Empty", {"-setdnsservers", "USB LAN", "Empty"}},
      {"", {"-setdnsservers", "USB LAN", "Empty"}},
      {" \t ", {"-setdnsservers", "USB LAN", "Empty"}},
      {"192.0.2.53 192.0.2.54", {"-setdnsservers", "USB LAN", "192.0.2.53", "192.0.2.54"}},
      {"192.0.2.53\t\t  192.0.2.54 ", {"-setdnsservers", "USB LAN", "192.0.2.53", "192.0.2.54"}},
      // A word networksetup would read as an option never reaches it.
      {"-setv6off 192.0.2.53", {"-setdnsservers", "USB LAN", "192.0.2.53"}},
      {"-removenetworkservice", {"-setdnsservers", "USB LAN", "Empty"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_dns_args("USB LAN", c.saved), c.args) << c.saved;
}

TEST(ShowsServers, only_the_same_servers_in_the_same_order) {
  const Names servers = {"10.8.0.1", "10.8.0.9"};
  EXPECT_TRUE(shows_servers("10.8.0.1\n10.8.0.9\n", servers));
  EXPECT_FALSE(shows_servers("10.8.0.9\n10.8.0.1\n", servers));
  EXPECT_FALSE(shows_servers("10.8.0.1\n", servers));
  EXPECT_FALSE(shows_servers("10.8.0.1\n10.8.0.9\n192.0.2.53\n", servers));
  EXPECT_FALSE(shows_servers("There aren't any DNS Servers set on Wi-Fi.\n", servers));
}

TEST(StorableServiceName, takes_no_name_with_a_tab_cr_or_lf) {
  EXPECT_TRUE(storable_service_name("USB 10/100 LAN"));
  EXPECT_TRUE(storable_service_name("Сеть \xC2\xA0"));
  EXPECT_TRUE(storable_service_name(""));
  for (const char* name : {"Wi-Fi\tEmpty", "\t", "a\rb", "a\nb", "Wi-Fi\r"}) {
    EXPECT_FALSE(storable_service_name(name)) << name;
  }
}

TEST(ServicesToChange, are_each_listed_service_once_in_order_and_none_already_saved) {
  struct Case {
    Names listed;
    DnsBackup saved;
    Names changed;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"Wi-Fi", "Ethernet"}, {}, {"Wi-Fi", "Ethernet"}},
      {{"Wi-Fi", "Ethernet", "Wi-Fi", "Ethernet", "Wi-Fi"}, {}, {"Wi-Fi", "Ethernet"}},
      {{"Wi-Fi", "Ethernet", "iPhone USB"}, {{"Ethernet", "Empty"}}, {"Wi-Fi", "iPhone USB"}},
      {{"Wi-Fi"}, {{"Wi-Fi", ""}}, {}},
      {{"Wi-Fi\tUSB LAN", "USB LAN"}, {}, {"USB LAN"}},  // could overwrite USB LAN's record
      {{"wi-fi", "Wi-Fi"}, {}, {"wi-fi", "Wi-Fi"}},      // names are compared byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(services_to_change(c.listed, c.saved), c.changed);
}

TEST(UsableDnsServers, drop_what_networksetup_would_read_as_an_option) {
  EXPECT_EQ(usable_dns_servers({"10.8.0.1", "-setdnsservers", "fd00::1", "-", "", " -x"}),
            (Names{"10.8.0.1", "fd00::1", "", " -x"}));
  EXPECT_EQ(usable_dns_servers({"-listallnetworkservices"}), Names{});
}

}  // namespace
}  // namespace zelto
