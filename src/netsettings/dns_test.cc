/*
 * Tables of canned text and expected results fix how networksetup's output becomes service names,
 * DNS values and the arguments that put them back. Names read from a listing feed the choice of
 * services to change; each service's answers are saved as one line of words, and that line is
 * later split into arguments again. Two further decisions work on later queries: which services
 * need the tunnel's values set again, and which saved records still belong to a listed service. A
 * failed query is kept apart from an empty answer throughout, because these decisions treat the
 * two differently. The tests share no mutable state and can run in any order.
 */
#include "netsettings/dns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto {
namespace {

using Names = std::vector<std::string>;

// Ends with its own line feed, so whatever a test appends starts on the second line, the first one
// that can name a service.
constexpr const char* LEGEND = "An asterisk (*) denotes that a network service is disabled.\n";

// The drop goes by position, not by wording: "Wi-Fi\nEthernet" loses Wi-Fi although it is no
// legend. A service on the first line would therefore be lost, and blank lines after it give no
// names.
TEST(ParseServiceList, the_first_line_is_dropped_whatever_it_holds) {
  EXPECT_EQ(parse_service_list(""), Names{});
  EXPECT_EQ(parse_service_list(LEGEND), Names{});
  EXPECT_EQ(parse_service_list("Wi-Fi"), Names{});
  EXPECT_EQ(parse_service_list("Wi-Fi\nEthernet"), Names{"Ethernet"});
  EXPECT_EQ(parse_service_list(std::string(LEGEND) + "\n  \n\t\n"), Names{});
}

// The run of "*" at the very start goes first, then white space at both ends. So "* *" becomes "
// *" and then "*", while " *Wi-Fi" keeps its mark because the line starts with a blank.
TEST(ParseServiceList, a_line_gives_its_trimmed_name_without_the_disabled_mark) {
  struct Case {
    std::string line;
    Names names;
  };
  // The no-break space (C2 A0) and the ideographic space (E3 80 80) count as white space too. The
  // literal is split after \xA0 because the B of "Bluetooth" is a hex digit and would be read into
  // the escape.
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

// The parser reports the listing as it stands, less its blank lines; repeats are taken out later
// by services_to_change. The last name counts even without a line feed after it.
TEST(ParseServiceList, order_and_duplicates_are_kept) {
  EXPECT_EQ(parse_service_list(std::string(LEGEND) + "Wi-Fi\n*Ethernet\n\nWi-Fi\nThunderbolt Bridge"),
            (Names{"Wi-Fi", "Ethernet", "Wi-Fi", "Thunderbolt Bridge"}));
}

// Stands for a query that ran and exited with zero; a failed one is built from an Error instead.
RunResult answered(std::string output) { return RunResult(std::move(output)); }

// The sentence for "nothing set" varies with language and apostrophe, so matching its words would
// fail on some systems. What counts is the shape of the lines: values, one line of prose, or an
// error line starting with "**".
TEST(ReadDnsAnswer, an_answer_is_read_by_its_form_not_its_words) {
  struct Case {
    const char* name;
    DnsKind kind;
    RunResult query;
    std::optional<Names> values;  // absent: the query failed
  };
  // The apostrophe here is U+2019, three bytes in UTF-8, where the plain sentence has a single
  // ASCII byte.
  const std::string curly = "There aren\xE2\x80\x99t any DNS Servers set on Wi-Fi.\n";
  const Case cases[] = {
      {"servers", DnsKind::servers, answered("192.0.2.53\n192.0.2.54\n"), Names{"192.0.2.53", "192.0.2.54"}},
      {"IPv6 servers, white space around", DnsKind::servers, answered("  FD00::1 \r\n2001:db8::53\t\n"),
       Names{"FD00::1", "2001:db8::53"}},
      {"no servers, the known sentence", DnsKind::servers, answered("There aren't any DNS Servers set on Wi-Fi.\n"),
       Names{}},
      {"no servers, a curly apostrophe", DnsKind::servers, answered(curly), Names{}},
      {"no servers, another language", DnsKind::servers,
       answered("\xD0\x9D\xD0\xB0 Wi-Fi \xD0\xBD\xD0\xB5\xD1\x82 "
                "DNS-\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBE\xD0\xB2.\n"),
       Names{}},
      {"no servers, without a line feed", DnsKind::servers, answered("Keine DNS-Server"), Names{}},
      {"search domains", DnsKind::search_domains, answered("corp.example\nlab\n"), Names{"corp.example", "lab"}},
      {"a search domain that looks like an address", DnsKind::search_domains, answered("10.0.0.1\n"),
       Names{"10.0.0.1"}},
      {"no search domains", DnsKind::search_domains,
       answered("There aren\xE2\x80\x99t any Search Domains set on USB 10/100 LAN.\n"), Names{}},
      {"an error line", DnsKind::servers, answered("** Error: The parameters were not valid.\n"), std::nullopt},
      {"an error line before its sentence", DnsKind::search_domains, answered("**Error\n"), std::nullopt},
      {"a mixed answer", DnsKind::servers, answered("192.0.2.53\nThere aren't any DNS Servers set on Wi-Fi.\n"),
       std::nullopt},
      {"an unknown service", DnsKind::servers,
       answered("Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n"),
       std::nullopt},
      {"a blank line among servers", DnsKind::servers, answered("192.0.2.53\n\n192.0.2.54\n"), std::nullopt},
      {"a host name for servers", DnsKind::servers, answered("dns.example\n"), std::nullopt},
      {"an empty output", DnsKind::servers, answered(""), std::nullopt},
      {"white space only", DnsKind::search_domains, answered(" \n"), std::nullopt},
      {"a non-zero exit",
       DnsKind::servers,
       RunResult(Error{"/usr/sbin/networksetup -getdnsservers: ** Error: The parameters were not valid.", ErrorKind::failed}),
       std::nullopt},
      {"past its bound",
       DnsKind::search_domains,
       RunResult(Error{"/usr/sbin/networksetup -getsearchdomains: timed out after 5 s", ErrorKind::unknown}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const DnsAnswer answer = read_dns_answer(c.kind, c.query);
    // ASSERT ends the test here on a mismatch, so past this line an answer that is ok has expected
    // values to dereference.
    ASSERT_EQ(answer.ok(), c.values.has_value()) << c.name;
    if (answer.ok()) {
      EXPECT_EQ(answer.value(), *c.values) << c.name;
    }
  }
}

// The error of a query that failed is handed on unchanged. For output of an unknown form the
// message is made here, and its option follows the kind: -getsearchdomains for search_domains.
TEST(ReadDnsAnswer, a_failed_query_says_why) {
  const RunResult failed(Error{"/usr/sbin/networksetup -getdnsservers: no", ErrorKind::failed});
  EXPECT_EQ(read_dns_answer(DnsKind::servers, failed).error(), "/usr/sbin/networksetup -getdnsservers: no");
  EXPECT_EQ(read_dns_answer(DnsKind::search_domains, answered("** Error")).error(),
            "/usr/sbin/networksetup -getsearchdomains: an answer of a form not known");
}

// "Empty" is the word networksetup itself takes to clear a list, so the saved form of no values
// can be handed back as an argument.
TEST(SavedDnsValue, values_are_saved_joined_by_blanks_and_nothing_as_empty) {
  EXPECT_EQ(saved_dns_value({}), "Empty");
  EXPECT_EQ(saved_dns_value({"192.0.2.53"}), "192.0.2.53");
  EXPECT_EQ(saved_dns_value({"192.0.2.53", "fd00::1"}), "192.0.2.53 fd00::1");
  EXPECT_EQ(saved_dns_value({"corp.example", "lab"}), "corp.example lab");
}

// The saved text is split at any run of white space and words starting with "-" are left out. If
// no word remains, "Empty" takes their place: "-removenetworkservice" alone ends up clearing the
// servers. The service name is one argument, so the blank in "USB LAN" does not split it.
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

// Bytes below 0x20 are refused, tab and line ends among them; 0x7F and the empty name are
// accepted.
TEST(StorableServiceName, takes_no_name_with_a_control_character) {
  EXPECT_TRUE(storable_service_name("USB 10/100 LAN"));
  // These UTF-8 bytes are 0x80 and above, which are negative where char is signed. A plain signed
  // comparison with 0x20 would refuse them.
  EXPECT_TRUE(storable_service_name("Сеть \xC2\xA0"));
  EXPECT_TRUE(storable_service_name(""));
  EXPECT_TRUE(storable_service_name("a\x7F"));
  // "\x1F" and "Empty" are separate literals because E is a hex digit and would otherwise extend
  // the escape.
  for (const char* name : {"Wi-Fi\tEmpty", "\t", "a\rb", "a\nb", "Wi-Fi\r",
                           "Wi-Fi\x1F"
                           "Empty",
                           "\x01"}) {
    EXPECT_FALSE(storable_service_name(name)) << name;
  }
}

// A saved service is skipped by its name alone, so Wi-Fi saved with an empty value still counts as
// saved. The first occurrence sets the place in the order, and a name that storable_service_name
// refuses is left out.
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
  // Three labels of 63 with their dots make 192 characters, and 61 more make 253, the longest name
  // accepted. Adding one "b" gives 254 while the last label is only 62 long, so that case fails on
  // total length alone; label64 fails on label length alone.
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

// Same rule as restore_dns_args, with only the option changed: no saved words gives "Empty".
TEST(RestoreSearchArgs, the_saved_domains_or_empty_are_restored) {
  EXPECT_EQ(restore_search_args("Wi-Fi", "Empty"), (Names{"-setsearchdomains", "Wi-Fi", "Empty"}));
  EXPECT_EQ(restore_search_args("Wi-Fi", ""), (Names{"-setsearchdomains", "Wi-Fi", "Empty"}));
  EXPECT_EQ(restore_search_args("Wi-Fi", "corp.example lab"),
            (Names{"-setsearchdomains", "Wi-Fi", "corp.example", "lab"}));
}

// nullopt means the kind was not asked, which differs from a query that failed (an Error) and from
// one that found nothing (empty Names). Search domains are not asked unless a case gives them.
ServiceDnsAnswers answers(std::string service, std::optional<DnsAnswer> servers,
                          std::optional<DnsAnswer> search_domains = std::nullopt) {
  return {std::move(service), std::move(servers), std::move(search_domains)};
}

// The two flags of a DnsReapply are servers, then search domains. A flag is set only when that
// kind was asked, answered, and differs from the tunnel's list; a service with neither flag is
// left out.
TEST(ServicesToReapply, only_a_kind_that_answered_without_the_tunnels_values_is_set_again) {
  const DnsSettings tunnel{{"10.8.0.1", "10.8.0.9"}, {"corp.example"}};
  const Names servers = tunnel.servers, domains = tunnel.search_domains;
  const Error failed{"/usr/sbin/networksetup -getdnsservers: timed out after 5 s"};
  struct Case {
    const char* name;
    std::vector<ServiceDnsAnswers> answers;
    std::vector<DnsReapply> reapply;
  };
  const Case cases[] = {
      {"nothing asked", {}, {}},
      {"both kept", {answers("Wi-Fi", servers, domains)}, {}},
      {"servers put back by macOS", {answers("Wi-Fi", Names{"192.0.2.53"}, domains)}, {{"Wi-Fi", true, false}}},
      {"nothing set any more", {answers("Wi-Fi", Names{}, Names{})}, {{"Wi-Fi", true, true}}},
      {"another order", {answers("Wi-Fi", Names{"10.8.0.9", "10.8.0.1"})}, {{"Wi-Fi", true, false}}},
      {"one value missing", {answers("Wi-Fi", Names{"10.8.0.1"})}, {{"Wi-Fi", true, false}}},
      {"a failed query", {answers("Wi-Fi", failed)}, {}},
      {"both failed", {answers("Wi-Fi", failed, failed)}, {}},
      {"one kind failed, the other lost", {answers("Wi-Fi", failed, Names{})}, {{"Wi-Fi", false, true}}},
      {"a kind not asked", {answers("Wi-Fi", std::nullopt, Names{})}, {{"Wi-Fi", false, true}}},
      {"services in order",
       {answers("USB LAN", Names{}), answers("Wi-Fi", servers), answers("iPhone USB", failed, Names{"home.arpa"})},
       {{"USB LAN", true, false}, {"iPhone USB", false, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(services_to_reapply(tunnel, c.answers), c.reapply) << c.name;
}

// A kind that was not asked is no failure, so a service with nothing asked passes; an empty answer
// passes too.
TEST(AllAnswered, is_false_for_any_query_that_failed) {
  const Error failed{"no"};
  EXPECT_TRUE(all_answered(answers("Wi-Fi", std::nullopt)));
  EXPECT_TRUE(all_answered(answers("Wi-Fi", Names{}, Names{"lab"})));
  EXPECT_FALSE(all_answered(answers("Wi-Fi", failed)));
  EXPECT_FALSE(all_answered(answers("Wi-Fi", Names{}, failed)));
  EXPECT_FALSE(all_answered(answers("Wi-Fi", std::nullopt, failed)));
}

// `unlisted` carries the names that the previous useful listing lacked. One miss only adds a name
// there; a second in a row removes its records, so a single incomplete listing loses no saved
// values.
TEST(StillListed, drops_a_service_only_when_two_listings_naming_services_lack_it_in_a_row) {
  const SavedDns left{{{"Wi-Fi", "Empty"}, {"USB LAN", "192.0.2.53"}}, {{"USB LAN", "lab"}, {"Old VPN", "corp"}}};
  SavedDns missed_once = left;
  // Wi-Fi is marked as missed as well, so the cases can show a mark being cleared when the name
  // comes back.
  missed_once.unlisted = {"Old VPN", "Wi-Fi"};
  struct Case {
    const char* name;
    SavedDns left;
    Result<Names> listed;
    SavedDns kept;
  };
  // A failed or empty listing changes neither records nor marks. From missed_once, a listing of
  // USB LAN and Wi-Fi drops Old VPN, missing again, and clears Wi-Fi's mark. USB LAN has both
  // servers and domains saved but is named once in `unlisted`. When every name is missed twice,
  // the result is an empty SavedDns.
  const Case cases[] = {
      {"the listing failed", left, Error{"/usr/sbin/networksetup -listallnetworkservices: timed out after 5 s"}, left},
      {"the legend line alone tells nothing", left, Names{}, left},
      {"the legend line alone keeps what was missed once", missed_once, Names{}, missed_once},
      {"all listed", left, Names{"USB LAN", "Old VPN", "Wi-Fi"}, left},
      {"one missing for the first time stays, named",
       left,
       Names{"USB LAN", "Wi-Fi"},
       {left.servers, left.search_domains, {"Old VPN"}}},
      {"missing twice in a row: dropped",
       missed_once,
       Names{"USB LAN", "Wi-Fi"},
       {{{"Wi-Fi", "Empty"}, {"USB LAN", "192.0.2.53"}}, {{"USB LAN", "lab"}}}},
      {"listed again: no longer missed", missed_once, Names{"USB LAN", "Old VPN", "Wi-Fi"}, left},
      {"names are compared byte for byte, each named once",
       left,
       Names{"wi-fi", "USB LAN "},
       {left.servers, left.search_domains, {"USB LAN", "Wi-Fi", "Old VPN"}}},
      {"byte for byte, the second time", {left.servers, left.search_domains, {"USB LAN", "Wi-Fi", "Old VPN"}},
       Names{"wi-fi", "USB LAN "}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(still_listed(c.left, c.listed), c.kept) << c.name;
}

}  // namespace
}  // namespace zelto
