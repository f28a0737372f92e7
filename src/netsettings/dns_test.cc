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
      {" *Wi-Fi", {"*Wi-Fi"}},       // a "*" after white space is not at the start
      {"*   ", {}},
      {"* *", {"*"}},
      {"  USB 10/100 LAN  ", {"USB 10/100 LAN"}},
      {"Wi-Fi\r", {"Wi-Fi"}},       // taken off with the line feed after it
      {"*\xC2\xA0" "Bluetooth PAN\xE3\x80\x80", {"Bluetooth PAN"}},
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
  };
  for (const auto& c : cases) EXPECT_EQ(restore_dns_args("USB LAN", c.saved), c.args) << c.saved;
}

}  // namespace
}  // namespace zelto
