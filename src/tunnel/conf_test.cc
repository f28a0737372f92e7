#include "tunnel/conf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zelto {

void PrintTo(const Conf& conf, std::ostream* out) {
  const auto list = [out](const char* name, const std::vector<std::string>& items) {
    *out << name << " {";
    for (const auto& item : items) *out << " \"" << item << '"';
    *out << " } ";
  };
  list("wg_lines", conf.wg_lines);
  list("addresses", conf.addresses);
  list("dns", conf.dns);
  *out << "table " << (conf.table ? '"' + *conf.table + '"' : "none") << " mtu "
       << (conf.mtu ? std::to_string(*conf.mtu) : "none") << " endpoint_host "
       << (conf.endpoint_host ? '"' + *conf.endpoint_host + '"' : "none");
}

namespace {

using Lines = std::vector<std::string>;

TEST(UnescapeRequest, each_backslash_n_pair_becomes_one_line_feed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {R"(a\nb)", "a\nb"},
      {R"(a\n)", "a\n"},
      {R"(a\n\nb)", "a\n\nb"},
      {R"(a\tb)", R"(a\tb)"},  // other escapes stay as they are
      {R"(a\\nb)", "a\\\nb"},  // scanning from the start: "\\" then "\n"
      {R"(a\)", R"(a\)"},      // a lone backslash at the end stays
      {"a\\r\\nb", "a\\r\nb"},
      {"x\\N", "x\\N"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_request(c.in), c.out) << c.in;
}

TEST(ParseConf, empty_text_gives_an_empty_conf_and_an_empty_file) {
  const Conf conf = parse_conf("");
  EXPECT_EQ(conf, Conf{});
  EXPECT_EQ(conf_file_content(conf), "");
}

TEST(ParseConf, the_request_form_gives_one_line_per_pair_and_no_empty_last_line) {
  const Conf conf = parse_conf(unescape_request(R"([Interface]\nPrivateKey = k\n\n[Peer]\n)"));
  EXPECT_EQ(conf, (Conf{.wg_lines = {"[Interface]", "PrivateKey = k", "", "[Peer]"}, .peers = {{}}}));
  EXPECT_EQ(conf_file_content(conf), "[Interface]\nPrivateKey = k\n\n[Peer]");
}

TEST(ParseConf, a_carriage_return_goes_only_with_the_line_feed_after_it) {
  const Conf conf = parse_conf(unescape_request("a\r\\nb\rc\\n\rd\r"));
  EXPECT_EQ(conf, (Conf{.wg_lines = {"a", "b\rc", "\rd\r"}}));
}

TEST(ParseConf, keys_match_in_any_ascii_case_after_leading_white_space) {
  const Conf conf = parse_conf("Address = 10.0.0.1/32\nADDRESS=10.0.0.2\n \t address = 10.0.0.3\n\v\fAddress = 10.0.0.4\n");
  EXPECT_EQ(conf, (Conf{.addresses = {"10.0.0.1/32", "10.0.0.2", "10.0.0.3", "10.0.0.4"}}));
}

TEST(ParseConf, a_non_ascii_look_alike_key_is_passed_on) {
  // Cyrillic "А" (U+0410) in place of the Latin "A".
  const std::string line =
      "\xD0\x90"
      "ddress = 10.0.0.1";
  const Conf conf = parse_conf(line);
  EXPECT_EQ(conf, (Conf{.wg_lines = {line}}));
}

TEST(ParseConf, keys_match_by_prefix) {
  const Conf conf =
      parse_conf("Addresses = 10.0.0.1\nEndpoints = 192.0.2.1:51820\nMTUx = 1400\nDNSServers = 1.1.1.1\n");
  EXPECT_EQ(conf, (Conf{.wg_lines = {"Endpoints = 192.0.2.1:51820"},
                        .addresses = {"10.0.0.1"},
                        .dns = {"1.1.1.1"},
                        .mtu = 1400u,
                        .endpoint_host = "192.0.2.1"}));
}

TEST(ParseConf, list_entries_end_at_a_comment_and_split_at_commas_and_white_space) {
  struct Case {
    std::string text;
    Lines addresses;
  };
  const Case cases[] = {
      {"Address", {}},
      {"Address =", {}},
      {"Address =   ", {}},
      {"Address = a , b ,", {"a", "b"}},
      {"Address = a,,b", {"a", "b"}},
      {"Address = ,a", {"a"}},
      {"Address = , ,", {}},
      {"Address = a b\tc", {"a", "b", "c"}},
      {"Address = a\vb\fc", {"a", "b", "c"}},
      {"Address = a\xC2\xA0" "b", {"a\xC2\xA0" "b"}},  // wg keeps NO-BREAK SPACE; check_conf refuses it
      {"Address = a\nAddress = b, c", {"a", "b", "c"}},
      {"Address = a = b", {"a", "=", "b"}},
      {"Address = fd00::2/128", {"fd00::2/128"}},
      {"Address = 10.0.0.2/32, fd00::2/128 # me", {"10.0.0.2/32", "fd00::2/128"}},
      {"Address = 10.0.0.2/32#me", {"10.0.0.2/32"}},
      {"Address = # 10.0.0.2/32", {}},
      {"Address # = 10.0.0.2/32", {}},  // the "=" stands in the comment
      {"Address = a, # b, c", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_conf(c.text), Conf{.addresses = c.addresses}) << c.text;
}

TEST(ParseConf, dns_entries_accumulate_without_comments) {
  const Conf conf = parse_conf("DNS = 1.1.1.1, 8.8.8.8\ndns = 9.9.9.9 # resolver\nDNS = 1.0.0.1 corp.example\n");
  EXPECT_EQ(conf, (Conf{.dns = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "1.0.0.1", "corp.example"}}));
}

TEST(ParseConf, an_mtu_is_a_whole_number_within_32_bits) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> mtu;
  };
  const Case cases[] = {
      {"1420", 1420u},
      {"+1420", 1420u},
      {"0", 0u},
      {"001280", 1280u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x500", std::nullopt},
      {"1 420", std::nullopt},
      {"++1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1420 # smaller for PPPoE", 1420u},
      {"1420#", 1420u},
      {"# 1420", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_conf("MTU = " + c.value), Conf{.mtu = c.mtu}) << c.value;
}

TEST(ParseConf, the_last_mtu_line_decides) {
  EXPECT_EQ(parse_conf("MTU = 1420\nMTU = x"), Conf{});
  EXPECT_EQ(parse_conf("MTU = x\nMTU = 1380"), Conf{.mtu = 1380u});
}

TEST(ParseConf, the_endpoint_host_is_the_value_before_its_last_colon_without_brackets) {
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
    EXPECT_EQ(conf, (Conf{.wg_lines = {line}, .endpoint_host = c.host})) << c.value;
  }
}

TEST(ParseConf, an_endpoint_without_colon_removes_an_earlier_host) {
  const Conf conf = parse_conf("Endpoint = 192.0.2.1:1\nEndpoint = nowhere\n");
  EXPECT_EQ(conf, (Conf{.wg_lines = {"Endpoint = 192.0.2.1:1", "Endpoint = nowhere"}}));
}

TEST(ParseConf, hook_and_save_lines_appear_nowhere) {
  const Conf conf = parse_conf("PreUp = a\npostup = b\nPREDOWN = c\n  PostDown = d\nSaveConfig = true\nsaveconfig\n");
  EXPECT_EQ(conf, Conf{});
}

TEST(ParseConf, passed_on_lines_keep_their_bytes) {
  const Lines lines{"# comment",
                    "  [Interface]  ",
                    "",
                    "   ",
                    "\t",
                    "PrivateKey = AbC=",
                    "ListenPort = 51820",
                    "[Peer]",
                    "AllowedIPs = 0.0.0.0/0, ::/0"};
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_EQ(parse_conf(text), (Conf{.wg_lines = lines, .peers = {{"", std::nullopt, {"0.0.0.0/0", "::/0"}}}}));
}

TEST(ConfFileContent, lines_are_joined_with_line_feeds_and_none_after_the_last) {
  struct Case {
    Lines lines;
    std::string content;
  };
  const Case cases[] = {
      {{}, ""}, {{"A"}, "A"}, {{"A", "B"}, "A\nB"}, {{""}, ""}, {{"", ""}, "\n"}, {{"A", "", "B"}, "A\n\nB"},
  };
  for (const auto& c : cases) {
    Conf conf;
    conf.wg_lines = c.lines;
    EXPECT_EQ(conf_file_content(conf), c.content);
  }
}

TEST(ParseConf, a_full_configuration_is_split_into_wg_lines_and_our_keys) {
  const Conf conf = parse_conf(unescape_request(
      R"([Interface]\nPrivateKey = pk\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 10.8.0.1\nMTU = 1380\n)"
      R"(PostUp = iptables -A\n\n[Peer]\nPublicKey = pub\nEndpoint = [2001:db8::7]:51820\nAllowedIPs = 0.0.0.0/0\n)"));
  EXPECT_EQ(conf, (Conf{.wg_lines = {"[Interface]", "PrivateKey = pk", "", "[Peer]", "PublicKey = pub",
                                     "Endpoint = [2001:db8::7]:51820", "AllowedIPs = 0.0.0.0/0"},
                        .addresses = {"10.8.0.2/32", "fd00::2/128"},
                        .dns = {"10.8.0.1"},
                        .mtu = 1380u,
                        .endpoint_host = "2001:db8::7",
                        .peers = {{"pub", "2001:db8::7", {"0.0.0.0/0"}, "[2001:db8::7]:51820"}}}));
  EXPECT_EQ(conf_file_content(conf),
            "[Interface]\nPrivateKey = pk\n\n[Peer]\nPublicKey = pub\n"
            "Endpoint = [2001:db8::7]:51820\nAllowedIPs = 0.0.0.0/0");
}

TEST(ParseConf, table_lines_are_kept_from_wg_and_the_last_one_decides) {
  struct Case {
    std::string text;
    std::optional<std::string> table;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"Table = auto", "auto"},
      {"table=main # the default", "main"},
      {"Table = off", "off"},
      {"Table = 1234", "1234"},
      {"Table =", ""},
      {"Table = off\nTable = auto", "auto"},
      {"Tables = 7", "7"},  // keys match by prefix
  };
  for (const auto& c : cases) EXPECT_EQ(parse_conf(c.text), Conf{.table = c.table}) << c.text;
}

// `count` lines "KEY = VALUE", or `count` VALUE entries on one line.
std::string repeated(std::string_view line, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(line) + "\n";
  return out;
}

// AllowedIPs lines of `count` distinct host routes, 200 to a line.
std::string many_routes(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += (i % 200 == 0 ? "AllowedIPs = " : ", ") + std::to_string(10 + i / 200) + ".0.0." + std::to_string(i % 200);
    if (i % 200 == 199 || i + 1 == count) out += "\n";
  }
  return out;
}

TEST(CheckConf, every_refusal_from_the_text_alone_in_its_order) {
  using namespace std::string_literals;
  const std::string address = "[Interface]\nAddress = 10.0.0.2/32\n";
  struct Case {
    std::string text;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      {address, ""},
      {address + "[Peer]\nPublicKey = cHVibGlj\n", ""},
      // A NUL byte, wherever it stands, before anything else.
      {address + "AllowedIPs = 0.0.0.0/0, 192.168.10.0\0/24"s, "нулевой байт в конфигурации"},
      {"\0"s, "нулевой байт в конфигурации"},
      {"# \0\nTable = off"s, "нулевой байт в конфигурации"},
      // The daemon's keys without "=": wg refuses the file.
      {address + "DNS 10.0.0.1, corp.example\n", "ключ без «=» в строке 3 конфигурации"},
      {address + "MTU 1400\n", "ключ без «=» в строке 3 конфигурации"},
      {"Address\n" + address, "ключ без «=» в строке 1 конфигурации"},
      {address + "Table # = off\n", "ключ без «=» в строке 3 конфигурации"},
      {address + "PostUp\nSaveConfig\n", ""},  // dropped whole, whatever they hold
      {"[Interface]\nPrivateKey = cHJpdmF0ZQ==\n", "в конфигурации нет адреса"},
      {"Address = ,\n", "в конфигурации нет адреса"},
      // The limits.
      {repeated("Address = 10.0.0.1", 64) + repeated("DNS = 10.0.0.53", 64) + repeated("[Peer]", 64), ""},
      {repeated("Address = 10.0.0.1", 65), "слишком много адресов в конфигурации"},
      {repeated("Address = 10.0.0.1", 65) + repeated("DNS = 1.1.1.1", 65), "слишком много адресов в конфигурации"},
      {address + repeated("DNS = 10.0.0.53", 65), "слишком много DNS-серверов в конфигурации"},
      {address + repeated("[Peer]", 65), "слишком много пиров в конфигурации"},
      {address + repeated("[ Peer ] # office", 65), "слишком много пиров в конфигурации"},
      {"Address = 10.0.0.1" + std::string(100, ',') + "\n", ""},  // empty pieces cost nothing
      // What the peers' AllowedIPs ask to route: what wg accepts, at most 256 routes.
      {address + "[Peer]\nAllowedIPs = 10.20.0.0/16, fd00::/64\n[Peer]\nAllowedIPs = 10.0.0.0/33\n",
       "недопустимое значение AllowedIPs: 10.0.0.0/33"},
      {address + "AllowedIPs = 10.0.0.0/33\n", ""},  // outside a [Peer], wg refuses the line itself
      // wg drops the white space and splits at commas alone: no comma, one entry.
      {address + "[Peer]\nAllowedIPs = 10.1.0.0/16 10.2.0.0/16\n", "недопустимое значение AllowedIPs: 10.1.0.0/1610.2.0.0/16"},
      {address + "[Peer]\nAllowedIPs = 10.1.0.0/16,\n", "недопустимое значение AllowedIPs: "},
      {address + "[Peer]\nAllowedIPs = 10.1.0.0 /16\n", ""},
      {address + "[Peer]\nAllowedIPs =\n", "недопустимое значение AllowedIPs: "},
      {address + "[Peer]\n" + many_routes(256), ""},
      {address + "[Peer]\n" + many_routes(257), "слишком много маршрутов в конфигурации (не больше 256)"},
      {address + "[Peer]\n" + many_routes(257) + "AllowedIPs = ::/0\n", ""},  // everything: the four halves
      {address + "[Peer]\n" + many_routes(257) + "Table = off\n",
       "слишком много маршрутов в конфигурации (не больше 256)"},
      // Table.
      {address + "Table = auto\n", ""},
      {address + "Table = main\n", ""},
      {address + "Table =\n", ""},  // the default, as an absent Table
      {address + "Table = off\n", "значение Table не поддерживается: off"},
      {address + "Table = 1234 # ours\n", "значение Table не поддерживается: 1234"},
      {address + "Table = Auto\n", "значение Table не поддерживается: Auto"},
      {address + "Table = off\nTable = main\n", ""},
      // MTU: a whole number in the range of utun, read as before.
      {address + "MTU = 1420\n", ""},
      {address + "MTU = +1420\n", ""},
      {address + "MTU = 01420\n", ""},
      {address + "MTU =\n", ""},
      {address + "MTU = 72\n", ""},
      {address + "MTU = 65535\n", ""},
      {address + "MTU = 1420 # fine\n", ""},
      {address + "MTU = 1420,\n", "значение MTU не поддерживается: 1420,"},
      {address + "MTU = 1420.0\n", "значение MTU не поддерживается: 1420.0"},
      {address + "MTU = 1 420\n", "значение MTU не поддерживается: 1 420"},
      {address + "MTU = -1\n", "значение MTU не поддерживается: -1"},
      {address + "MTU = 0\n", "значение MTU не поддерживается: 0"},
      {address + "MTU = 71\n", "значение MTU не поддерживается: 71"},
      {address + "MTU = 65536\n", "значение MTU не поддерживается: 65536"},
      {address + "MTU = 70000\n", "значение MTU не поддерживается: 70000"},
      {address + "MTU = 4294967296\n", "значение MTU не поддерживается: 4294967296"},
      {address + "MTU = +\n", "значение MTU не поддерживается: +"},
      {address + "MTU = 70000\nMTU = 1400\n", ""},  // the last one decides, as it sets the MTU
      // White space that wg keeps in a key or value: wg refuses the line.
      {address + "[Peer]\nAllowedIPs = 10.1.0.0/16\xC2\xA0\n", "недопустимый пробельный символ в строке 4 конфигурации"},
      {address + "\xC2\xA0" "Address = 10.0.0.3\n", "недопустимый пробельный символ в строке 3 конфигурации"},
      {"\xE3\x80\x80[Interface]\nAddress = 10.0.0.2\n", "недопустимый пробельный символ в строке 1 конфигурации"},
      {address + "PrivateKey = cHJp\xE2\x80\xA8" "dmF0ZQ==\n", "недопустимый пробельный символ в строке 3 конфигурации"},
      {address + "Endpoint = 203.0.113.7:51820\xC2\x85\n", "недопустимый пробельный символ в строке 3 конфигурации"},
      {address + "DNS\xE2\x80\x83= 10.0.0.1\n", "недопустимый пробельный символ в строке 3 конфигурации"},
      {address + "MTU 1400\xC2\xA0\n", "недопустимый пробельный символ в строке 3 конфигурации"},  // before the "="
      {address + "DNS = 10.0.0.1 # \xC2\xA0 in a comment\n", ""},
      {address + "\v\f DNS\t=\v10.0.0.1\f\r\n", ""},  // what wg drops
      {address + "Table = \xC2\xA0" "auto\n\0"s, "нулевой байт в конфигурации"},  // a NUL before all
      // Address entries as the one reader of prefixes reads them.
      {"Address = 10.8.0.2/+24\n", "недопустимое значение Address: 10.8.0.2/+24"},
      {"Address = 10.8.0.2/24, fd00::2/129\n", "недопустимое значение Address: fd00::2/129"},
      {"Address = 010.8.0.2\n", "недопустимое значение Address: 010.8.0.2"},
      {"Address = 10.8.0.2/24, fd00::2/64, 10.9.0.1\n", ""},
      // A numeric Endpoint the tunnel's own traffic would go to, as wg loads the peers.
      {address + "DNS = 10.0.0.53\n[Peer]\nEndpoint = 10.0.0.53:53\n", "недопустимый адрес сервера: 10.0.0.53"},
      {address + "[Peer]\nEndpoint = 127.0.0.1:51820\n", "недопустимый адрес сервера: 127.0.0.1"},
      {address + "[Peer]\nEndpoint = [::ffff:203.0.113.7]:51820\n", "недопустимый адрес сервера: ::ffff:203.0.113.7"},
      {"Address = 10.0.0.2/24\n[Peer]\nEndpoint = 10.0.0.77:51820\n", "недопустимый адрес сервера: 10.0.0.77"},
      {address + "[Peer]\nEndpoint = 203.0.113.7:51820\n", ""},
      {address + "[Peer]\nEndpoint = localhost:51820\n", ""},  // a name: up checks what wg resolves
      {address + "[Peer]\nPublicKey = QUFBQQ==\nEndpoint = 127.0.0.1:1\n[Peer]\nPublicKey = QUFBQQ==\nEndpoint = 203.0.113.7:1\n",
       ""},  // the later section's Endpoint replaces it
      {address + "[Peer]\nPublicKey = QUFBQQ==\nEndpoint = 127.0.0.1:1\n[Peer]\nPublicKey = QkJCQg==\n", "недопустимый адрес сервера: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    const Status accepted = check_conf(c.text);
    EXPECT_EQ(accepted.ok() ? "" : accepted.error(), c.error) << c.text;
  }
}

TEST(IsRefusedEndpoint, addresses_that_would_send_the_tunnels_own_traffic_outside_are_refused) {
  const std::vector<std::string> dns = {"10.8.0.1", "fd00::53"};
  const std::vector<std::string> addresses = {"10.8.0.2/24", "fd00::2/64", "172.16.5.5", "192.168.7.1/+24"};
  struct Case {
    const char* endpoint;
    bool refused;
  };
  const Case cases[] = {
      {"203.0.113.7", false},
      {"2001:db8::20", false},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"ff02::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"255.255.255.255", true},
      {"::ffff:203.0.113.7", true},
      {"10.8.0.1", true},        // a DNS server of the configuration
      {"fd00:0:0::53", true},    // the same server written otherwise
      {"10.8.0.200", true},      // inside 10.8.0.2/24
      {"10.8.1.1", false},       // outside it
      {"fd00::abcd", true},      // inside fd00::2/64
      {"fd00:0:0:1::1", false},  // outside it
      {"172.16.5.5", true},      // a bare Address entry is a host prefix
      {"172.16.5.6", false},
      {"192.168.7.9", false},  // "/+24" is no prefix: check_conf refuses that Address whole
      {"fe80::1%en0", false},
  };
  for (const Case& c : cases) {
    const std::optional<IpAddress> endpoint = parse_address(c.endpoint);
    EXPECT_EQ(endpoint && is_refused_endpoint(*endpoint, dns, addresses), c.refused) << c.endpoint;
  }
}

TEST(CountPeers, counts_peer_headers_as_wg_reads_them) {
  struct Case {
    std::string text;
    std::size_t peers;
  };
  const Case cases[] = {
      {"", 0},
      {"[Interface]\n[Peer]\n[Peer]", 2},
      {" [ peer ] # second\n[PEER]", 2},
      {"# [Peer]\n[Peers]\nPeer", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_peers(parse_conf(c.text)), c.peers) << c.text;
}

TEST(FirstPeerPublicKey, the_public_key_of_the_first_peer_section_only) {
  struct Case {
    std::string conf;
    std::string key;
  };
  const Case cases[] = {
      {"[Interface]\nPrivateKey = cHJpdmF0ZQ==\n[Peer]\nPublicKey = cHVibGlj\n", "cHVibGlj"},
      {"[Interface]\n[peer]\n  publickey=cHVibGlj  \n[Peer]\nPublicKey = b3RoZXI=\n", "cHVibGlj"},
      {"[Interface]\n[Peer]\nEndpoint = 203.0.113.7:51820\n[Peer]\nPublicKey = b3RoZXI=\n", ""},
      {"[Interface]\nPublicKey = notapeer\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(first_peer_public_key(c.conf), c.key) << c.conf;
}

TEST(PeersAsLoaded, a_later_section_of_the_same_key_replaces_the_allowed_ips_and_a_given_endpoint) {
  const std::string a = "[Peer]\nPublicKey = QUFBQQ==\n";
  const std::string b = "[Peer]\nPublicKey = QkJCQg==\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<ConfPeer> peers;
  };
  const Case cases[] = {
      {"distinct keys stay apart", a + "AllowedIPs = 10.1.0.0/16\n" + b + "AllowedIPs = 10.2.0.0/16\n",
       {{"QUFBQQ==", std::nullopt, {"10.1.0.0/16"}}, {"QkJCQg==", std::nullopt, {"10.2.0.0/16"}}}},
      {"the later AllowedIPs replace a /0",
       a + "Endpoint = 192.0.2.1:1\nAllowedIPs = 0.0.0.0/0\n" + a + "AllowedIPs = 10.9.0.0/16\n",
       {{"QUFBQQ==", "192.0.2.1", {"10.9.0.0/16"}, "192.0.2.1:1"}}},
      {"a later section without AllowedIPs leaves none",
       a + "Endpoint = 192.0.2.1:1\nAllowedIPs = 0.0.0.0/0\n" + a + "Endpoint = 192.0.2.2:2\n",
       {{"QUFBQQ==", "192.0.2.2", {}, "192.0.2.2:2"}}},
      {"the peer stays where its key first appears",
       a + "AllowedIPs = 10.1.0.0/16\n" + b + a + "AllowedIPs = 10.3.0.0/16\n",
       {{"QUFBQQ==", std::nullopt, {"10.3.0.0/16"}}, {"QkJCQg==", std::nullopt, {}}}},
      {"three sections: the last AllowedIPs, the last Endpoint given",
       a + "Endpoint = 192.0.2.1:1\nAllowedIPs = 10.1.0.0/16\n" + a + "AllowedIPs = 10.2.0.0/16\n" + a +
           "AllowedIPs = 10.3.0.0/16\n",
       {{"QUFBQQ==", "192.0.2.1", {"10.3.0.0/16"}, "192.0.2.1:1"}}},
      {"the key given after the AllowedIPs",
       a + "AllowedIPs = 10.1.0.0/16\n[Peer]\nAllowedIPs = 10.2.0.0/16\nPublicKey = QUFBQQ==\n",
       {{"QUFBQQ==", std::nullopt, {"10.2.0.0/16"}}}},
      {"two keys in one section: the last one takes it all",
       a + "AllowedIPs = 10.1.0.0/16\nPublicKey = QkJCQg==\nAllowedIPs = 10.5.0.0/16\n",
       {{"QkJCQg==", std::nullopt, {"10.1.0.0/16", "10.5.0.0/16"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(peers_as_loaded(parse_conf(c.text)), c.peers) << c.what;
}

TEST(CheckConf, a_peer_named_twice_is_routed_by_its_later_allowed_ips) {
  const Conf conf = parse_conf(
      "[Peer]\nPublicKey = QUFBQQ==\nAllowedIPs = 0.0.0.0/0\n[Peer]\nPublicKey = QUFBQQ==\nAllowedIPs = 10.9.0.0/16\n");
  EXPECT_EQ(every_allowed_ip(conf), std::vector<std::string>{"10.9.0.0/16"});
}

TEST(ParseConf, every_peer_section_in_file_order_with_its_key_endpoint_and_allowed_ips) {
  const Conf conf = parse_conf(
      "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n"
      "[Peer] # office\nPublicKey = b2ZmaWNl\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n"
      "[ Peer ]\nPublicKey=aG9tZQ== # home\nAllowedIPs = 10.20.0.0 /16,\tfd00::/64\nAllowedIPs = 10.30.0.0/16\n"
      "\t[\tpeer\t]#3\n P u b l i c K e y = bGFi\nEndpoint = [2001:db8::7]:443\nEndpoint = 198.51.100.3 : 51820\n"
      "[Interface]\nPublicKey = bm90IGEgcGVlcg==\n");
  const std::vector<ConfPeer> peers = {
      {"b2ZmaWNl", "203.0.113.7", {"0.0.0.0/0", "::/0"}, "203.0.113.7:51820"},
      {"aG9tZQ==", std::nullopt, {"10.20.0.0/16", "fd00::/64", "10.30.0.0/16"}},
      {"bGFi", "198.51.100.3", {}, "198.51.100.3:51820"},
  };
  EXPECT_EQ(conf.peers, peers);
  EXPECT_EQ(count_peers(conf), 3u);
}

}  // namespace
}  // namespace zelto
