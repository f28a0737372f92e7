#include "tunnel/conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using Lines = std::vector<std::string>;

TEST(UnescapeRequest, TurnsEachBackslashNPairIntoOneLineFeed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {R"(a\nb)", "a\nb"},
      {R"(a\n)", "a\n"},
      {R"(a\n\nb)", "a\n\nb"},
      {R"(a\tb)", R"(a\tb)"},      // other escapes stay as they are
      {R"(a\\nb)", "a\\\nb"},      // scanning from the start: "\\" then "\n"
      {R"(a\)", R"(a\)"},          // a lone backslash at the end stays
      {"a\\r\\nb", "a\\r\nb"},
      {"x\\N", "x\\N"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_request(c.in), c.out) << c.in;
}

TEST(ParseConf, EmptyTextGivesEmptyConfAndEmptyFile) {
  const Conf conf = parse_conf("");
  EXPECT_TRUE(conf.wg_lines.empty());
  EXPECT_TRUE(conf.addresses.empty());
  EXPECT_TRUE(conf.dns.empty());
  EXPECT_FALSE(conf.mtu.has_value());
  EXPECT_FALSE(conf.endpoint_host.has_value());
  EXPECT_EQ(conf_file_content(conf), "");
}

TEST(ParseConf, RequestFormGivesOneLinePerPairAndNoEmptyLastLine) {
  const Conf conf = parse_conf(unescape_request(R"([Interface]\nPrivateKey = k\n\n[Peer]\n)"));
  EXPECT_EQ(conf.wg_lines, (Lines{"[Interface]", "PrivateKey = k", "", "[Peer]"}));
  EXPECT_EQ(conf_file_content(conf), "[Interface]\nPrivateKey = k\n\n[Peer]");
}

TEST(ParseConf, CarriageReturnGoesOnlyWithTheLineFeedAfterIt) {
  const Conf conf = parse_conf(unescape_request("a\r\\nb\rc\\n\rd\r"));
  EXPECT_EQ(conf.wg_lines, (Lines{"a", "b\rc", "\rd\r"}));
}

TEST(ParseConf, KeysMatchAnyAsciiCaseAndLeadingWhiteSpace) {
  const Conf conf = parse_conf(
      "Address = 10.0.0.1/32\nADDRESS=10.0.0.2\n \t address = 10.0.0.3\n"
      "\xC2\xA0" "Address = 10.0.0.4\n");
  EXPECT_EQ(conf.addresses, (Lines{"10.0.0.1/32", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_TRUE(conf.wg_lines.empty());
}

TEST(ParseConf, NonAsciiLookAlikeKeyIsPassedOn) {
  // Cyrillic "А" (U+0410) in place of the Latin "A".
  const std::string line = "\xD0\x90" "ddress = 10.0.0.1";
  const Conf conf = parse_conf(line);
  EXPECT_TRUE(conf.addresses.empty());
  EXPECT_EQ(conf.wg_lines, (Lines{line}));
}

TEST(ParseConf, KeysMatchByPrefix) {
  const Conf conf = parse_conf(
      "Addresses = 10.0.0.1\nEndpoints = 192.0.2.1:51820\nMTUx = 1400\nDNSServers = 1.1.1.1\n");
  EXPECT_EQ(conf.addresses, (Lines{"10.0.0.1"}));
  EXPECT_EQ(conf.endpoint_host, "192.0.2.1");
  EXPECT_EQ(conf.mtu, 1400u);
  EXPECT_EQ(conf.dns, (Lines{"1.1.1.1"}));
  EXPECT_EQ(conf.wg_lines, (Lines{"Endpoints = 192.0.2.1:51820"}));
}

TEST(ParseConf, ListEntries) {
  struct Case {
    std::string text;
    Lines addresses;
  };
  const Case cases[] = {
      {"Address", {""}},
      {"Address =", {""}},
      {"Address =   ", {""}},
      {"Address = a , b ,", {"a", "b", ""}},
      {"Address = a,,b", {"a", "", "b"}},
      {"Address = a\nAddress = b, c", {"a", "b", "c"}},
      {"Address = a = b", {"a = b"}},
      {"Address = fd00::2/128", {"fd00::2/128"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_conf(c.text).addresses, c.addresses) << c.text;
}

TEST(ParseConf, DnsEntriesAccumulateAndKeepComments) {
  const Conf conf = parse_conf("DNS = 1.1.1.1, 8.8.8.8\ndns = 9.9.9.9 # resolver\n");
  EXPECT_EQ(conf.dns, (Lines{"1.1.1.1", "8.8.8.8", "9.9.9.9 # resolver"}));
}

TEST(ParseConf, MtuValues) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> mtu;
  };
  const Case cases[] = {
      {"1420", 1420u},   {"+1420", 1420u},  {"0", 0u},          {"001280", 1280u},
      {"4294967295", 4294967295u},          {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"0x500", std::nullopt}, {"1 420", std::nullopt}, {"++1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_conf("MTU = " + c.value).mtu, c.mtu) << c.value;
}

TEST(ParseConf, LastMtuLineDecides) {
  EXPECT_FALSE(parse_conf("MTU = 1420\nMTU = x").mtu.has_value());
  EXPECT_EQ(parse_conf("MTU = x\nMTU = 1380").mtu, 1380u);
}

TEST(ParseConf, EndpointHosts) {
  struct Case {
    std::string value;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"[fd00::1]:443", "fd00::1"},
      {"192.0.2.1:443", "192.0.2.1"},
      {"vpn.example.org:51820", "vpn.example.org"},
      {"192.0.2.1", std::nullopt},
      {"", std::nullopt},
      {"fd00::1", "fd00:"},
      {"[[]fd00::1]]:1", "fd00::1"},
      {":51820", ""},
      {"[]:1", ""},
      {" a b :1", "a b "},  // only the value's own ends are trimmed
  };
  for (const auto& c : cases) {
    const std::string line = "Endpoint = " + c.value;
    const Conf conf = parse_conf(line);
    EXPECT_EQ(conf.endpoint_host, c.host) << c.value;
    EXPECT_EQ(conf.wg_lines, (Lines{line})) << c.value;
  }
}

TEST(ParseConf, EndpointWithoutColonRemovesEarlierHost) {
  const Conf conf = parse_conf("Endpoint = 192.0.2.1:1\nEndpoint = nowhere\n");
  EXPECT_FALSE(conf.endpoint_host.has_value());
  EXPECT_EQ(conf.wg_lines, (Lines{"Endpoint = 192.0.2.1:1", "Endpoint = nowhere"}));
}

TEST(ParseConf, HookAndSaveLinesAppearNowhere) {
  const Conf conf = parse_conf(
      "PreUp = a\npostup = b\nPREDOWN = c\n  PostDown = d\nSaveConfig = true\nsaveconfig\n");
  EXPECT_TRUE(conf.wg_lines.empty());
  EXPECT_TRUE(conf.addresses.empty());
  EXPECT_TRUE(conf.dns.empty());
}

TEST(ParseConf, PassedOnLinesKeepTheirBytes) {
  const Lines lines{"# comment", "  [Interface]  ", "", "   ", "\t", "PrivateKey = AbC=",
                    "ListenPort = 51820", "[Peer]", "AllowedIPs = 0.0.0.0/0, ::/0"};
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const Conf conf = parse_conf(text);
  EXPECT_EQ(conf.wg_lines, lines);
}

TEST(ConfFileContent, JoinsWithLineFeedsAndNoneAfterTheLast) {
  struct Case {
    Lines lines;
    std::string content;
  };
  const Case cases[] = {
      {{}, ""},
      {{"A"}, "A"},
      {{"A", "B"}, "A\nB"},
      {{""}, ""},
      {{"", ""}, "\n"},
      {{"A", "", "B"}, "A\n\nB"},
  };
  for (const auto& c : cases) {
    Conf conf;
    conf.wg_lines = c.lines;
    EXPECT_EQ(conf_file_content(conf), c.content);
  }
}

TEST(ParseConf, FullConfiguration) {
  const Conf conf = parse_conf(unescape_request(
      R"([Interface]\nPrivateKey = pk\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 10.8.0.1\nMTU = 1380\n)"
      R"(PostUp = iptables -A\n\n[Peer]\nPublicKey = pub\nEndpoint = [2001:db8::7]:51820\nAllowedIPs = 0.0.0.0/0\n)"));
  EXPECT_EQ(conf.addresses, (Lines{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(conf.dns, (Lines{"10.8.0.1"}));
  EXPECT_EQ(conf.mtu, 1380u);
  EXPECT_EQ(conf.endpoint_host, "2001:db8::7");
  EXPECT_EQ(conf_file_content(conf),
            "[Interface]\nPrivateKey = pk\n\n[Peer]\nPublicKey = pub\n"
            "Endpoint = [2001:db8::7]:51820\nAllowedIPs = 0.0.0.0/0");
}

TEST(CheckLimits, SixtyFourAddressesAndSixtyFourDnsEntriesAtMost) {
  const auto conf_of = [](std::size_t addresses, std::size_t dns) {
    Conf conf;
    conf.addresses.assign(addresses, "10.0.0.1");
    conf.dns.assign(dns, "");
    return conf;
  };
  struct Case {
    std::size_t addresses;
    std::size_t dns;
    std::string error;  // empty when within the limits
  };
  const Case cases[] = {
      {1, 0, ""},
      {64, 64, ""},
      {65, 0, "слишком много адресов в конфигурации"},
      {65, 65, "слишком много адресов в конфигурации"},
      {1, 65, "слишком много DNS-серверов в конфигурации"},
      {524275, 0, "слишком много адресов в конфигурации"},
  };
  for (const auto& c : cases) {
    const Status within = check_limits(conf_of(c.addresses, c.dns));
    EXPECT_EQ(within.ok() ? "" : within.error(), c.error) << c.addresses << " " << c.dns;
  }
  // Empty entries count: a run of commas is as costly as real entries.
  EXPECT_FALSE(check_limits(parse_conf("Address = 10.0.0.1" + std::string(64, ','))).ok());
  EXPECT_TRUE(check_limits(parse_conf("Address = 10.0.0.1" + std::string(63, ','))).ok());
}

}  // namespace
}  // namespace zelto
