/*
 * Feeds hand-written listings to the two wg parsers and looks the peers up by key. Well-formed
 * text must give the right fields whatever the order of the lines, and text of another shape must
 * give an error instead of a shorter list.
 */
#include "tunnel/wg_show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelto {
namespace {

const std::string KEY_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string KEY_B = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
// Mixes lower case, a digit, "+" and "/", so that together with the upper-case keys each range of
// the base64 alphabet is tried.
const std::string KEY_C = "cc+/cccccccccccccccccccccccccccccccccccccc0=";

TEST(WgShowEndpoints, every_peer_is_found_by_its_key_in_any_order) {
  const std::vector<std::string> lines = {KEY_A + "\t203.0.113.7:51820", KEY_B + "\t(none)",
                                          KEY_C + "\t[2001:db8::7]:443"};
  // Starts in ascending order so that next_permutation goes through all six orders before it
  // returns false.
  std::vector<std::size_t> order = {0, 1, 2};
  do {
    std::string output;
    for (std::size_t i : order) output += lines[i] + "\n";
    const Result<std::vector<ShownPeer>> peers = parse_wg_show_endpoints(output);
    ASSERT_TRUE(peers.ok()) << output;
    EXPECT_EQ(find_peer(peers.value(), KEY_A)->endpoint, "203.0.113.7") << output;
    EXPECT_EQ(find_peer(peers.value(), KEY_B)->endpoint, std::nullopt) << output;
    EXPECT_EQ(find_peer(peers.value(), KEY_C)->endpoint, "2001:db8::7") << output;
    EXPECT_EQ(find_peer(peers.value(), KEY_A)->port, 51820) << output;
    EXPECT_EQ(find_peer(peers.value(), KEY_C)->port, 443) << output;
    // A well-formed key that is not listed must give no peer, not a neighbouring one.
    EXPECT_FALSE(find_peer(peers.value(), "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD=").has_value());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(WgShowEndpoints, no_output_lists_no_peer_and_an_unknown_form_could_not_tell) {
  ASSERT_TRUE(parse_wg_show_endpoints("").ok());
  EXPECT_TRUE(parse_wg_show_endpoints("").value().empty());
  // Each entry breaks one rule: the number of fields, the key's alphabet, a missing port or
  // closing bracket, or a port that is no number or is above 65535. In the last one a good first
  // line does not save the listing from the bad second.
  const std::string unknown[] = {
      "\n",
      "interface: utun4\n",
      KEY_A + " 203.0.113.7:51820\n",
      KEY_A + "\t203.0.113.7:51820\textra\n",
      "not a key\t203.0.113.7:51820\n",
      KEY_A + "\t203.0.113.7\n",
      KEY_A + "\t[2001:db8::7\n",
      KEY_A + "\t203.0.113.7:port\n",
      KEY_A + "\t203.0.113.7:65536\n",
      KEY_A + "\t(none)\nerror: something\n",
  };
  for (const std::string& output : unknown) EXPECT_FALSE(parse_wg_show_endpoints(output).ok()) << output;
}

std::string dump_line(const std::string& key, const std::string& endpoint, const std::string& counters) {
  // The counters argument holds three tab-separated values, which makes eight fields; passing two
  // gives a line of seven, used below as a malformed one.
  return key + "\t(none)\t" + endpoint + "\t0.0.0.0/0\t" + counters + "\toff\n";
}

TEST(WgShowDump, counters_and_endpoint_of_every_peer_by_key) {
  const std::string dump = "(none)\t" + KEY_C + "\t51820\toff\n" + dump_line(KEY_B, "(none)", "0\t0\t0") +
                           dump_line(KEY_A, "203.0.113.7:51820", "1700000000\t2048\t1024");
  const Result<std::vector<ShownPeer>> peers = parse_wg_show_dump(dump);
  ASSERT_TRUE(peers.ok());
  // The numbers follow the member order of ShownPeer: handshake, rx, tx, port.
  EXPECT_EQ(find_peer(peers.value(), KEY_A), (ShownPeer{KEY_A, "203.0.113.7", 1700000000, 2048, 1024, 51820}));
  EXPECT_EQ(find_peer(peers.value(), KEY_B), (ShownPeer{KEY_B, std::nullopt, 0, 0, 0}));
  EXPECT_EQ(peers.value().size(), 2u);
}

TEST(WgShowDump, an_unknown_form_could_not_tell) {
  const std::string interface_line = "(none)\t" + KEY_C + "\t51820\toff\n";
  ASSERT_TRUE(parse_wg_show_dump(interface_line).ok());
  // The interface line alone is a valid listing of no peers, so the failures below come from what
  // is missing or added.
  EXPECT_TRUE(parse_wg_show_dump(interface_line).value().empty());
  const std::string unknown[] = {
      "",
      "peer\t(none)\t(none)\t(none)\t1\t2\t3\toff\n",
      interface_line + dump_line(KEY_A, "(none)", "1\t2\tx"),
      interface_line + dump_line(KEY_A, "(none)", "1\t2"),
      interface_line + dump_line("peer key", "(none)", "1\t2\t3"),
  };
  for (const std::string& dump : unknown) EXPECT_FALSE(parse_wg_show_dump(dump).ok()) << dump;
}

}  // namespace
}  // namespace zelto
