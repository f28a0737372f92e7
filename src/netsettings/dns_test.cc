#include "netsettings/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using Names = std::vector<std::string>;

constexpr const char* kLegend = "An asterisk (*) denotes that a network service is disabled.\n";

TEST(ParseServiceList, FirstLineIsDroppedWhateverItHolds) {
  EXPECT_EQ(parse_service_list(""), Names{});
  EXPECT_EQ(parse_service_list(kLegend), Names{});
  EXPECT_EQ(parse_service_list("Wi-Fi"), Names{});
  EXPECT_EQ(parse_service_list("Wi-Fi\nEthernet"), Names{"Ethernet"});
  EXPECT_EQ(parse_service_list(std::string(kLegend) + "\n  \n\t\n"), Names{});
}

TEST(ParseServiceList, ServiceLines) {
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
    EXPECT_EQ(parse_service_list(std::string(kLegend) + c.line + "\n"), c.names) << c.line;
  }
}

TEST(ParseServiceList, KeepsOrderAndDuplicates) {
  EXPECT_EQ(parse_service_list(std::string(kLegend) + "Wi-Fi\n*Ethernet\n\nWi-Fi\nThunderbolt Bridge"),
            (Names{"Wi-Fi", "Ethernet", "Wi-Fi", "Thunderbolt Bridge"}));
}

TEST(SavedDnsValue, Forms) {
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

TEST(RestoreDnsArgs, WordsOrEmpty) {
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

TEST(StorableServiceName, NoTabCrOrLf) {
  EXPECT_TRUE(storable_service_name("USB 10/100 LAN"));
  EXPECT_TRUE(storable_service_name("Сеть \xC2\xA0"));
  EXPECT_TRUE(storable_service_name(""));
  for (const char* name : {"Wi-Fi\tEmpty", "\t", "a\rb", "a\nb", "Wi-Fi\r"}) {
    EXPECT_FALSE(storable_service_name(name)) << name;
  }
}

TEST(ServicesToChange, EachOnceInListingOrderAndNoneAlreadySaved) {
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

TEST(UsableDnsServers, DropsWhatNetworksetupWouldReadAsAnOption) {
  EXPECT_EQ(usable_dns_servers({"10.8.0.1", "-setdnsservers", "fd00::1", "-", "", " -x"}),
            (Names{"10.8.0.1", "fd00::1", "", " -x"}));
  EXPECT_EQ(usable_dns_servers({"-listallnetworkservices"}), Names{});
}

}  // namespace
}  // namespace zelto
