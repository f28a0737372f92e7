/*
 * Tables of input and expected output pin the exact edges of the text helpers: which characters
 * count as white space, where lines and fields end, which byte sequences are well-formed and which
 * numbers fit. Inputs are written as raw UTF-8 bytes, so the result does not depend on the source
 * file's encoding. The ill-formed samples come back in both the validation and the replacement
 * tests, because both rest on the same decoder.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

TEST(Trim, every_unicode_white_space_at_both_ends_is_removed) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  ping\r\n", "ping"},
      {"\t\v\fping \x1c", "ping \x1c"},                            // U+001C is no white space
      {"\xC2\x85ping\xC2\x85", "ping"},                            // U+0085
      {"\xC2\xA0ping", "ping"},                                    // U+00A0
      {"ping\xE2\x80\xA8", "ping"},                                // U+2028
      {"\xE3\x80\x80ping\xE3\x80\x80", "ping"},                    // U+3000
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9Fp", "p"},  // U+1680 U+200A U+202F U+205F
      {"\xE2\x80\x8Bping", "\xE2\x80\x8Bping"},                    // U+200B is not white space
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Trim, trimming_stops_at_ill_formed_bytes) {
  // The space after FF is still removed from the end; trimming halts only once FF itself is the
  // last character.
  EXPECT_EQ(trim("\xFF "), "\xFF");
  EXPECT_EQ(trim(" \x80"), "\x80");
}

TEST(SplitWhiteSpace, gives_maximal_runs_without_empty_pieces) {
  // Space, U+00A0 and space between b and c form one separator, although the middle one takes two
  // bytes.
  EXPECT_EQ(split_white_space("  a\t\tb \xC2\xA0 c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \n\t").empty());
  EXPECT_EQ(split_white_space("x"), (std::vector<std::string_view>{"x"}));
}

// N TABs give N + 1 fields, so an empty text still gives one, unlike split_lines, which gives no
// line for it.
TEST(SplitTabs, every_field_between_tabs_empty_ones_included) {
  const struct {
    std::string_view in;
    std::vector<std::string_view> fields;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\tb", {"a", "b"}},
      {"a\t\tb\t", {"a", "", "b", ""}},
      {"a b\tc", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_tabs(c.in), c.fields) << c.in;
}

TEST(SplitLines, lines_end_at_lf_and_only_the_cr_before_it_is_dropped) {
  const struct {
    std::string in;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.lines) << c.in;
}

TEST(Utf8, well_formed_is_accepted_and_truncated_overlong_and_surrogates_refused) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xD0\xBA\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  // Stray bytes, overlong forms, a surrogate, values above U+10FFFF and sequences cut short, the
  // last of them by a letter instead of the end.
  for (const char* bad : {"\xFF", "\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x80\x80\xAF",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xD0", "\xE2\x82", "\xF0\x9F\x98", "a\xE2\x82z"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

// Long ASCII runs are skipped a word at a time: a sequence at any offset
// within or after such a run is still decoded.
TEST(Utf8, a_sequence_at_any_offset_of_a_long_ascii_run_is_still_decoded) {
  // Offsets 0 to 17 put the sequence at each position of an eight-byte word, across word borders,
  // and after two whole words plus one byte. The nine trailing letters leave room for a full word
  // after the sequence.
  for (std::size_t at = 0; at <= 17; ++at) {
    for (const std::string_view sequence : {std::string_view("\xD0\xBA"), std::string_view("\xF0\x9F\x98\x80")}) {
      const std::string good = std::string(at, 'a') + std::string(sequence) + std::string(9, 'b');
      EXPECT_TRUE(is_valid_utf8(good)) << at;
    }
    for (const std::string_view bad : {std::string_view("\xFF"), std::string_view("\xE2\x82")}) {
      EXPECT_FALSE(is_valid_utf8(std::string(at, 'a') + std::string(bad) + std::string(9, 'b'))) << at;
      // Without the trailing letters the bad bytes end the input, where fewer than eight bytes may
      // be left and E2 82 is cut off by the end.
      EXPECT_FALSE(is_valid_utf8(std::string(at, 'a') + std::string(bad))) << at;
    }
  }
}

TEST(ToTextLossy, one_replacement_per_maximal_ill_formed_subpart) {
  const std::string R = "\xEF\xBF\xBD";
  // The literal "a\xFF" "b" is in two pieces because a hex escape takes every hex digit that
  // follows, b included.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ok\n", "ok\n"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated: one subpart
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", R + R + R},          // E0 80 is not a valid prefix
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
      {"\xD0\xBA\xFF\xD0\xBA", "\xD0\xBA" + R + "\xD0\xBA"},
  };
  // The count follows from where decoding stops. In ED A0 80 the lead allows at most 9F next, so
  // ED is replaced alone; A0 and 80 cannot start a character and get one replacement each. F0 9F
  // 98 is a valid prefix and gets a single one.
  for (const auto& c : cases) EXPECT_EQ(to_text_lossy(c.in), c.out) << c.in;
}

TEST(ParseUnsigned, an_optional_plus_and_digits_within_range_are_taken) {
  unsigned long long v = 99;
  EXPECT_TRUE(parse_unsigned("+15", 100, v));
  EXPECT_EQ(v, 15u);
  EXPECT_TRUE(parse_unsigned("007", 100, v));
  EXPECT_EQ(v, 7u);
  EXPECT_TRUE(parse_unsigned("18446744073709551615", ~0ULL, v));
  EXPECT_EQ(v, ~0ULL);
  EXPECT_TRUE(parse_unsigned("4294967295", 4294967295ULL, v));
  // The last entry is one above the limit. Before its final digit the value is
  // 1844674407370955161, but (max - 6) / 10 is 1844674407370955160, so the 6 is refused; with a
  // final 5 both sides are equal and the number passes.
  for (const char* bad : {"", "+", "-1", "++1", "1 ", " 1", "1a", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(parse_unsigned(bad, ~0ULL, v)) << bad;
  }
  // The bound is the caller's `max`, not the width of the type: this value would fit in `v`.
  EXPECT_FALSE(parse_unsigned("4294967296", 4294967295ULL, v));
}

}  // namespace
}  // namespace zelto
