/*
 * Tests how the counters are read from a wg dump, which peer they are taken from, and the JSON
 * text made of them. The dumps are written by hand and passed in as strings, so no wg runs and no
 * state file is read. The tests follow the path of the data: single fields first, then missing
 * ones, then the choice of peer, then the reply.
 */
#include "control/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>

namespace zelto {

// GoogleTest finds this by argument-dependent lookup, so it must stay in zelto itself, outside the
// unnamed namespace; otherwise a failed comparison would not print the counters by name.
void PrintTo(const PeerCounters& c, std::ostream* out) {
  *out << "{handshake " << c.handshake << ", rx " << c.rx << ", tx " << c.tx << '}';
}

namespace {

const std::string INTERFACE_LINE = "privkey\tpubkey\t51820\toff\n";

// A dump whose first peer line has `f5`, `f6`, `f7` as fields 5 to 7.
std::string dump_with(const std::string& f5, const std::string& f6, const std::string& f7) {
  return INTERFACE_LINE + "peer\t(none)\t192.0.2.1:51820\t0.0.0.0/0\t" + f5 + "\t" + f6 + "\t" + f7 + "\toff\n";
}

TEST(ParseWgDump, the_counters_are_fields_five_to_seven_of_the_first_peer_line) {
  // The second peer's 1, 2 and 3 must not show up in the result.
  const PeerCounters c =
      parse_wg_dump(dump_with("4096", "2048", "1024") + "peer2\t(none)\t(none)\t(none)\t1\t2\t3\toff\n");
  EXPECT_EQ(c, (PeerCounters{4096, 2048, 1024}));
}

TEST(ParseWgDump, a_field_is_read_as_a_whole_number_within_64_bits_or_as_zero) {
  struct Case {
    std::string field;
    std::uint64_t value;
  };
  // The largest 64-bit value is kept, and one more gives 0 rather than wrapping or stopping at the
  // maximum. One leading plus sign is accepted, a second is not.
  const Case cases[] = {
      {"15", 15},
      {"+15", 15},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"-15", 0},
      {"15 ", 0},
      {" 15", 0},
      {"15a", 0},
      {"", 0},
      {"+", 0},
      {"++15", 0},
      {"+-15", 0},
      {"1\xEF\xBC\x95", 0},  // a full-width digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    // Only field 6 varies; the 1 and 3 around it show that an unreadable field leaves its
    // neighbours intact.
    const PeerCounters counters = parse_wg_dump(dump_with("1", c.field, "3"));
    EXPECT_EQ(counters, (PeerCounters{1, c.value, 3})) << c.field;
  }
}

TEST(ParseWgDump, missing_fields_and_lines_count_as_zero) {
  struct Case {
    std::string dump;
    PeerCounters counters;
  };
  const Case cases[] = {
      {"", {0, 0, 0}},
      {INTERFACE_LINE, {0, 0, 0}},
      {"iface\n\n", {0, 0, 0}},
      {"iface\na\tb\tc\td", {0, 0, 0}},
      {"iface\na\tb\tc\td\t5", {5, 0, 0}},
      {"iface\na\tb\tc\td\t5\t6", {5, 6, 0}},
      {"iface\na\tb\tc\td\t5\t6\t7", {5, 6, 7}},
      {"iface\na\tb\tc\td\t\t6\t7\n", {0, 6, 7}},     // two tabs in a row: empty field 5
      {"iface\na\tb\tc\td\t5\t6\t7\r\n", {5, 6, 7}},  // CR goes with the LF
      {"iface\na\tb\tc\td\t5\t6\t7\r", {5, 6, 0}},    // a CR without LF after it stays
      {"iface\na\tb\tc\td\t5\t6\t7\rx\n", {5, 6, 0}},
      {"iface\r\na\tb\tc\td\t5\t6\t7\t8\t9\n", {5, 6, 7}},
  };
  for (const auto& c : cases) {
    const PeerCounters counters = parse_wg_dump(c.dump);
    EXPECT_EQ(counters, c.counters) << c.dump;
  }
}

TEST(FirstPeerCounters, the_configurations_first_peer_wherever_the_dump_lists_it) {
  const std::string lines[] = {"AAAA\t(none)\t203.0.113.7:51820\t0.0.0.0/0\t100\t11\t12\toff\n",
                               "BBBB\t(none)\t(none)\t10.20.0.0/16\t200\t21\t22\toff\n",
                               "CCCC\t(none)\t198.51.100.3:51820\t10.30.0.0/16\t300\t31\t32\toff\n"};
  // Must start in ascending order: next_permutation then goes through all six orders before it
  // returns false.
  std::size_t order[] = {0, 1, 2};
  do {
    std::string dump = INTERFACE_LINE;
    for (std::size_t i : order) dump += lines[i];
    EXPECT_EQ(first_peer_counters(dump, "AAAA"), (PeerCounters{100, 11, 12})) << dump;
    EXPECT_EQ(first_peer_counters(dump, "CCCC"), (PeerCounters{300, 31, 32})) << dump;
  } while (std::next_permutation(std::begin(order), std::end(order)));
}

TEST(FirstPeerCounters, the_first_peer_line_without_a_key_a_known_form_or_the_peer_in_it) {
  // BBBB comes first, so falling back to the first line gives 200, 21, 22, which cannot be
  // mistaken for AAAA's counters.
  const std::string dump = INTERFACE_LINE + "BBBB\t(none)\t(none)\t(none)\t200\t21\t22\toff\n" +
                           "AAAA\t(none)\t(none)\t(none)\t100\t11\t12\toff\n";
  EXPECT_EQ(first_peer_counters(dump, ""), (PeerCounters{200, 21, 22}));
  EXPECT_EQ(first_peer_counters(dump, "DDDD"), (PeerCounters{200, 21, 22}));
  // BBBB's line lacks its last field, which makes the whole dump an unknown form: AAAA is not
  // looked up by key although its own line is complete.
  const std::string unknown = INTERFACE_LINE + "BBBB\t(none)\t(none)\t(none)\t200\t21\t22\n" +
                              "AAAA\t(none)\t(none)\t(none)\t100\t11\t12\toff\n";
  EXPECT_EQ(first_peer_counters(unknown, "AAAA"), (PeerCounters{200, 21, 22}));
}

TEST(TunnelUpReply, fills_the_template_in_order) {
  EXPECT_EQ(tunnel_up_reply({4096, 2048, 1024}), R"({"up":true,"handshake":4096,"rx":2048,"tx":1024})");
  EXPECT_EQ(tunnel_up_reply({}), R"({"up":true,"handshake":0,"rx":0,"tx":0})");
  // A detour through a signed or floating-point type would garble this handshake value.
  EXPECT_EQ(tunnel_up_reply({18446744073709551615ull, 0, 1}),
            R"({"up":true,"handshake":18446744073709551615,"rx":0,"tx":1})");
}

}  // namespace
}  // namespace zelto
