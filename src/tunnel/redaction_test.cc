/*
 * Checks what is left of an error text once a configuration's parts are hidden in it. Most cases
 * go through configuration_parts and redacted; the RedactedError ones take the filtered path of
 * redacted_error, and the last test holds both to the same output. Configurations are in request
 * form, so the "\\n" in the literals is a backslash and an "n", not a line break.
 */
#include "tunnel/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelto {
namespace {

// The markers stand for secrets: none of them may survive.
const std::string CONFIG =
    "[Interface]\\nPrivateKey = PRIVATEKEYMARKERaaaaaaaaaaaaaaaaaaaaaaaaaaa=\\n"
    "Address = 10.7.0.2/32, fd00::2/128\\nDNS = 10.7.0.1\\n# COMMENTMARKER line\\n"
    "[Peer]\\nPublicKey = PUBLICKEYMARKERbbbbbbbbbbbbbbbbbbbbbbbbbbbb=\\n"
    "PresharedKey = PSKMARKER # TRAILINGMARKER\\nAllowedIPs = 0.0.0.0/0, ::/0\\nEndpoint = 192.0.2.1:51820\\n"
    "Oddline without equals ODDMARKER";

TEST(Redacted, hides_every_part_of_the_configuration_a_tool_could_quote) {
  const std::vector<std::string> parts = configuration_parts(CONFIG);
  const struct {
    std::string error;
    std::string shown;
  } cases[] = {
      {"wg setconf: Key is not the correct length or format: `PRIVATEKEYMARKERaaaaaaaaaaaaaaaaaaaaaaaaaaa='",
       "wg setconf: Key is not the correct length or format: `[hidden]'"},
      {"wg setconf: Line unrecognized: `PresharedKey=PSKMARKER'", "wg setconf: Line unrecognized: `[hidden]'"},
      {"wg setconf: Key is not the correct length or format: `PSKMARKER'",
       "wg setconf: Key is not the correct length or format: `[hidden]'"},
      {"Line unrecognized: `OddlinewithoutequalsODDMARKER'", "Line unrecognized: `[hidden]'"},
      {"wg setconf: Unable to parse IP address: `fd00::2/128'", "wg setconf: Unable to parse IP address: `[hidden]'"},
      {"# COMMENTMARKER line", "[hidden]"},
      {"PUBLICKEYMARKERbbbbbbbbbbbbbbbbbbbbbbbbbbbb=", "[hidden]"},
      {"в конфигурации нет адреса", "в конфигурации нет адреса"},
      {"wireguard-go: No such file or directory (os error 2)", "wireguard-go: No such file or directory (os error 2)"},
  };
  // The last two errors quote nothing of CONFIG and must come back unchanged: hiding too much
  // fails as well. `PresharedKey=PSKMARKER' matches only through the form without blanks and
  // without the trailing comment.
  for (const auto& c : cases) EXPECT_EQ(redacted(c.error, parts), c.shown) << c.error;
}

TEST(Redacted, a_part_that_begins_within_what_is_read_is_hidden_whole) {
  const std::string secret(100, 'S');
  // The secret begins 10 bytes before the limit and runs 90 past it. The output is
  // MAX_REDACTED_INPUT - 10 dots, the 8 bytes of "[hidden]" and "...", so one byte more than the
  // limit.
  const std::string text = std::string(MAX_REDACTED_INPUT - 10, '.') + secret + std::string(5000, '.');
  const std::string shown = redacted(text, {secret});
  EXPECT_EQ(shown.find('S'), std::string::npos);
  EXPECT_NE(shown.find("[hidden]"), std::string::npos);
  EXPECT_TRUE(shown.ends_with("..."));
  EXPECT_LT(shown.size(), MAX_REDACTED_INPUT + 20);
}

TEST(Redacted, the_longest_part_wins_and_short_parts_are_not_hidden) {
  // Both parts begin at position 0; trying the shorter first would give "[hidden]efgh".
  EXPECT_EQ(redacted("abcdefgh", {"abcd", "abcdefgh"}), "[hidden]");
  // "80" has 2 bytes, under MIN_HIDDEN_LENGTH, but the line "MTU = 80" is still a part; "exit 80"
  // does not contain it and stays readable.
  const std::vector<std::string> parts = configuration_parts("MTU = 80\\nA = b");
  EXPECT_EQ(std::count(parts.begin(), parts.end(), "80"), 0);
  EXPECT_EQ(redacted("exit 80", parts), "exit 80");
}

TEST(RedactedError, an_up_error_is_shown_without_the_configuration) {
  const std::string shown = redacted_error("wg setconf: Line unrecognized: `PresharedKey=PSKMARKER'", CONFIG);
  EXPECT_EQ(shown, "wg setconf: Line unrecognized: `[hidden]'");
  // Without a configuration the error is returned as it is, before any filter is built.
  EXPECT_EQ(redacted_error("exit 1", ""), "exit 1");
}

TEST(Redacted, a_value_is_hidden_as_wg_reads_it_whatever_the_white_space_of_its_line) {
  const std::string config = "[ Peer ] # x\\n P u b l i c K e y = SPACEDMARKER cccccccccc # y";
  const std::vector<std::string> parts = configuration_parts(config);
  EXPECT_EQ(redacted("`SPACEDMARKERcccccccccc'", parts), "`[hidden]'");
  // The whole line without blanks and comment is a part too, so the key's name goes with the
  // value; with the value alone hidden, "PublicKey=" would remain.
  EXPECT_EQ(redacted("`PublicKey=SPACEDMARKERcccccccccc'", parts), "`[hidden]'");
}

// The error's own redaction keeps only the parts that can occur in it: what
// it shows must be what the whole list of parts shows, at the edges of what
// can occur too (the first and last position read, a part as long as the
// error, a form without white space of another kind than blanks).
TEST(RedactedError, shows_what_the_whole_list_of_parts_shows) {
  // The two bytes between LEFT and RIGHT are a no-break space, which is not ASCII, so the compact
  // form LEFTRIGHT depends on decoding UTF-8. "abcd" is exactly MIN_HIDDEN_LENGTH long.
  const std::string config = CONFIG + "\\nNB = LEFT\xC2\xA0RIGHT\\nTiny = abcd";
  const std::vector<std::string> parts = configuration_parts(config);
  // One byte short of the limit: a part put right after it begins at the last position read and is
  // hidden whole, while one more "." moves it out of what is read, and it is cut off behind "...".
  const std::string before_end(MAX_REDACTED_INPUT - 1, '.');
  const std::string errors[] = {
      "PSKMARKER",
      "PSKMARKER and more",
      "10.7.0.1",
      "`LEFTRIGHT' and `LEFT\xC2\xA0RIGHT'",
      "abcd",
      "abc",
      before_end + "PUBLICKEYMARKERbbbbbbbbbbbbbbbbbbbbbbbbbbbb= after",
      before_end + "." + "PSKMARKER",
      "",
  };
  for (const std::string& error : errors) {
    const std::string shown = redacted_error(error, config);
    EXPECT_EQ(shown, redacted(error, parts)) << error.substr(0, 40);
    EXPECT_EQ(shown.find("MARKER"), std::string::npos) << error.substr(0, 40);
  }
  // Agreement alone would also hold if both paths were wrong alike, so two results are spelled
  // out.
  EXPECT_EQ(redacted_error("PSKMARKER", config), "[hidden]");
  // The match ends 8 bytes past the limit; the "!" after it is left out, which is why "..."
  // follows.
  EXPECT_EQ(redacted_error(before_end + "PSKMARKER!", config), before_end + "[hidden]...");
}

}  // namespace
}  // namespace zelto
