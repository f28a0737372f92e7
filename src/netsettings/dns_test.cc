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

TEST(ShowsValues, only_the_same_values_in_the_same_order) {
  const Names servers = {"10.8.0.1", "10.8.0.9"};
  EXPECT_TRUE(shows_values("10.8.0.1\n10.8.0.9\n", servers));
  EXPECT_FALSE(shows_values("10.8.0.9\n10.8.0.1\n", servers));
  EXPECT_FALSE(shows_values("10.8.0.1\n", servers));
  EXPECT_FALSE(shows_values("10.8.0.1\n10.8.0.9\n192.0.2.53\n", servers));
  EXPECT_FALSE(shows_values("There aren't any DNS Servers set on Wi-Fi.\n", servers));
}

TEST(StorableServiceName, takes_no_name_with_a_control_character) {
  EXPECT_TRUE(storable_service_name("USB 10/100 LAN"));
  EXPECT_TRUE(storable_service_name("Сеть \xC2\xA0"));
  EXPECT_TRUE(storable_service_name(""));
  EXPECT_TRUE(storable_service_name("a\x7F"));
  for (const char* name : {"Wi-Fi\tEmpty", "\t", "a\rb", "a\nb", "Wi-Fi\r",
                           "Wi-Fi\x1F"
                           "Empty",
                           "\x01"}) {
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

TEST(ClassifyDnsEntries, addresses_are_servers_host_names_search_domains_and_the_rest_dropped) {
  struct Case {
    Names entries;
    DnsSettings settings;
  };
  const std::string label63(63, 'a'), label64(64, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {{}, {}},
      {{"10.0.0.1", "1.1.1.1"}, {{"10.0.0.1", "1.1.1.1"}, {}}},
      {{"corp.example", "intranet"}, {{}, {"corp.example", "intranet"}}},
      {{"10.0.0.1", "corp.example", "fd00::1", "lab"}, {{"10.0.0.1", "fd00::1"}, {"corp.example", "lab"}}},
      {{"2001:db8::53", "FD00::1", "fe80::1%en0", "::ffff:192.0.2.1"},
       {{"2001:db8::53", "FD00::1", "fe80::1%en0", "::ffff:192.0.2.1"}, {}}},
      {{"Corp-1.Example", "xn--e1afmkfd.example", "a.b.", "0.example", "300.1.1.1"},
       {{}, {"Corp-1.Example", "xn--e1afmkfd.example", "a.b.", "0.example", "300.1.1.1"}}},
      {{label63 + ".example", name253}, {{}, {label63 + ".example", name253}}},
      {{label64 + ".example", name253 + "b", "-setdnsservers", "-corp.example", "corp_example", "corp example",
        "корп.example", "", "10.0.0.1/32", "[fd00::1]", "a\tb", "#", "*.example"},
       {}},
  };
  for (const auto& c : cases) {
    const DnsSettings settings = classify_dns_entries(c.entries);
    EXPECT_EQ(settings.servers, c.settings.servers);
    EXPECT_EQ(settings.search_domains, c.settings.search_domains);
  }
}

TEST(RestoreSearchArgs, the_saved_domains_or_empty_are_restored) {
  EXPECT_EQ(restore_search_args("Wi-Fi", "Empty"), (Names{"-setsearchdomains", "Wi-Fi", "Empty"}));
  EXPECT_EQ(restore_search_args("Wi-Fi", ""), (Names{"-setsearchdomains", "Wi-Fi", "Empty"}));
  EXPECT_EQ(restore_search_args("Wi-Fi", "corp.example lab"),
            (Names{"-setsearchdomains", "Wi-Fi", "corp.example", "lab"}));
}

TEST(SavedDnsValue, a_search_domain_answer_is_saved_like_a_server_answer) {
  EXPECT_EQ(saved_dns_value("There aren't any Search Domains set on Wi-Fi.\n"), "Empty");
  EXPECT_EQ(saved_dns_value("corp.example\nlab.example\n"), "corp.example lab.example");
}

}  // namespace
}  // namespace zelto
