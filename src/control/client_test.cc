/*
 * Checks the client's half of the control protocol, mostly by tables: inputs beside the exact text
 * or value they must give. The request tests cover what up_request sends, leaves out and refuses,
 * then run its output back through the daemon's own unescape_request and parse_conf, so that the
 * escaping is held to what the daemon reads and not just to expected strings. The reply tests feed
 * literal JSON lines to the parsers and hold them to exact shapes. The wording tests pin rounding
 * and unit borders. No daemon or socket is needed, and the tests share no state, so their order
 * does not matter.
 */
#include "control/client.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/text.h"
#include "control/protocol.h"
#include "tunnel/conf.h"

namespace zelto {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in zelto beside
// TunnelStatus; in the unnamed namespace below it would not be found, and a failed comparison
// would print raw bytes.
void PrintTo(const TunnelStatus& s, std::ostream* out) {
  *out << "{up " << s.up << ", handshake " << s.handshake << ", rx " << s.rx << ", tx " << s.tx << '}';
}

namespace {

// Expected lines are byte-exact. Backslashes before "d" or "x" pass, since just the pair backslash
// and "n" has a meaning on the wire. A line that ends in a backslash is the close case: its line
// feed becomes another backslash and "n", which gives two backslashes and an "n", and the second
// backslash is the one that belongs to the line break. A carriage return before a line feed stays
// as a raw byte.
TEST(UpRequest, line_feeds_become_backslash_n_and_everything_else_is_kept) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"[Interface]\nAddress = 10.0.0.2/32\n", "up [Interface]\\nAddress = 10.0.0.2/32\\n"},
      {"[Interface]", "up [Interface]"},
      {"a\r\nb\r\n", "up a\r\\nb\r\\n"},
      {"\n\n", "up \\n\\n"},
      {"  [Interface]\n", "up   [Interface]\\n"},
      {"a \t\n", "up a \t\\n"},
      {"C:\\dir\\x\n", "up C:\\dir\\x\\n"},
      {"ends in a backslash\\\nnext", "up ends in a backslash\\\\nnext"},
      {"[Peer] # Привет\n", "up [Peer] # Привет\\n"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = up_request(c.text);
    // ASSERT ends the whole test at the first refusal, because value() below needs a successful
    // result; the streamed error() is evaluated just when the assertion fails.
    ASSERT_TRUE(line.ok()) << c.text << ": " << line.error();
    EXPECT_EQ(line.value(), c.line);
  }
}

// Keys are matched as prefixes, so "PostUpScript" and "saveconfigs" go as well. The text with a
// NUL is built with its length, 7, as the constructor from a plain literal would stop at the NUL.
// The last literal is split after \xbf because a hex escape runs on over the hex digit "b".
TEST(UpRequest, leaves_out_comments_dropped_keys_and_a_byte_order_mark) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"[Interface]\n# a comment with C:\\new\nPrivateKey = k\n", "up [Interface]\\nPrivateKey = k\\n"},
      {"  \t# indented\nx\n", "up x\\n"},
      // wg keeps white space other than ASCII: such a line is sent, for the daemon to refuse.
      {"\xc2\xa0# after a no-break space\nx", "up \xc2\xa0# after a no-break space\\nx"},
      {"#\nx\n#", "up x\\n"},
      // The keys the daemon drops, matched as it matches them.
      {"PostUp = echo a\\nb\nx\n", "up x\\n"},
      {"postup=a\nPREUP = b\n PreDown = c\n\tPostDown = d\nSaveConfig = true\nx\n", "up x\\n"},
      {"PostUpScript = a\\n\nsaveconfigs\nx\n", "up x\\n"},
      {"\xe2\x80\x83PostUp = em space\nx\n", "up \xe2\x80\x83PostUp = em space\\nx\\n"},
      // wg leaves white space out wherever it stands, and so does the daemon.
      {"Post Up = x\ny\n", "up y\\n"},
      // Lines that look alike but that the daemon passes on are kept.
      {"\xef\xbc\xb0ostUp = x\n", "up \xef\xbc\xb0ostUp = x\\n"},
      {"AllowedIPs = 0.0.0.0/0 # everything\n", "up AllowedIPs = 0.0.0.0/0 # everything\\n"},
      {"x # PostUp = a\n", "up x # PostUp = a\\n"},
      // A line goes with its ending; a kept line keeps its own.
      {"# c\r\nx\r\n", "up x\r\\n"},
      {"x\r\n# c\r\ny", "up x\r\\ny"},
      // What a left-out line holds cannot stop the rest.
      {"# \xff\nx", "up x"},
      {std::string("# a\0b\nx", 7), "up x"},
      {"PostUp = a\rb\nx", "up x"},
      // Only a leading byte-order mark goes.
      {"\xef\xbb\xbf[Interface]\n", "up [Interface]\\n"},
      {"\xef\xbb\xbf# c\nx", "up x"},
      {"a\n\xef\xbb\xbf"
       "b\n",
       "up a\\n\xef\xbb\xbf"
       "b\\n"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = up_request(c.text);
    ASSERT_TRUE(line.ok()) << c.text << ": " << line.error();
    EXPECT_EQ(line.value(), c.line) << c.text;
  }
}

// The extra break puts an "n" at the end of the line, where the daemon's trim stops, so the white
// space before it survives. A no-break space needs it too. In "x \n# c" the comment is left out
// first, and what remains already ends in an escaped break, so none is added.
TEST(UpRequest, white_space_at_the_very_end_is_kept_by_one_more_escaped_line_break) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"[Interface] ", "up [Interface] \\n"},
      {"[Interface]\n\t", "up [Interface]\\n\t\\n"},
      {"x\n\xc2\xa0", "up x\\n\xc2\xa0\\n"},
      {"   ", "up    \\n"},
      {"x \n# c", "up x \\n"},  // already ends in a line break
      {"x \t\n", "up x \t\\n"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = up_request(c.text);
    ASSERT_TRUE(line.ok()) << c.text << ": " << line.error();
    EXPECT_EQ(line.value(), c.line) << c.text;
  }
}

TEST(UpRequest, refuses_a_kept_line_that_the_daemon_would_not_get_back_unchanged) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the error text
  } cases[] = {
      {"", "empty"},
      {"\xef\xbb\xbf", "empty"},
      {"# only a comment\n", "nothing to send"},
      {"PostUp = a\nSaveConfig = true", "nothing to send"},
      {"a\nPrivateKey = a\\nb\n", "line 2: holds a backslash followed by \"n\""},
      {"# c\n# d\nx\\ny\n", "line 3: holds a backslash"},
      {"\xef\xbb\xbf# c\na\rb\n", "line 2: holds a carriage return"},
      {"a\rb\n", "line 1: holds a carriage return"},
      {"a\nb\r", "line 2: holds a carriage return"},
      {"a\r\r\n", "line 1: holds a carriage return"},
      {std::string("a\nb\0c\n", 6), "line 2: holds a NUL byte"},
      {"a\n\xff\n", "line 2: not valid UTF-8"},
      {"a\n\xc3", "line 2: not valid UTF-8"},
      {"\xed\xa0\x80\n", "line 1: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = up_request(c.text);
    ASSERT_FALSE(line.ok()) << c.text;
    EXPECT_NE(line.error().find(c.reason), std::string::npos) << line.error();
  }
}

// What the daemon takes from the request line: trimmed, after "up ", unescaped.
Conf as_the_daemon_reads(const std::string& line) { return parse_conf(unescape_request(trim(line).substr(3))); }

// Works on its own copy, as the parameter is taken by value. Leading white space is skipped first,
// so that an indented "  # c" goes too, just as up_request leaves it out.
std::vector<std::string> without_comments(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return trim_start(l).starts_with('#'); });
  return lines;
}

TEST(UpRequest, the_daemon_reads_from_the_request_what_it_reads_from_the_file_but_comments) {
  // Each text ends in white space of another kind: a space, a white-space line with CRLF, a
  // no-break space. The first also has backslash-n pairs in a comment and in a PostUp line, which
  // would make up_request fail if those lines were kept.
  const std::string files[] = {
      "[Interface]\n# C:\\new\nPrivateKey = k\nAddress = 10.0.0.2/32\nPostUp = a\\nb\n\n[Peer]\nAllowedIPs = ::/0 ",
      "[Interface]\r\nPreDown = x\r\n  # c\r\nDNS = 10.0.0.1\r\nMTU = 1400\r\n\t\r\n",
      "[Peer]\nEndpoint = [fd00::1]:51820\nSaveConfig = true\n\xc2\xa0",
  };
  for (const std::string& file : files) {
    const Result<std::string> line = up_request(file);
    ASSERT_TRUE(line.ok()) << file << ": " << line.error();
    Conf expected = parse_conf(file);
    // The request no longer holds the comments, so they must go from the expected side before the
    // two can be equal.
    expected.wg_lines = without_comments(expected.wg_lines);
    EXPECT_EQ(as_the_daemon_reads(line.value()), expected) << file;
  }
}

TEST(UpRequest, a_request_line_at_the_daemon_limit_passes_and_one_byte_more_is_refused) {
  const std::size_t room = MAX_REQUEST_BYTES - 3;  // "up "; the line feed after the line does not count
  EXPECT_TRUE(up_request(std::string(room, 'x')).ok());
  const Result<std::string> over = up_request(std::string(room + 1, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("limit"), std::string::npos);
  // Every line feed costs two bytes on the wire, the one that keeps white space at the end too.
  EXPECT_FALSE(up_request(std::string(room / 2 + 1, '\n')).ok());
  // room - 3 letters, one space and the two bytes of the added break make exactly room. With room
  // - 1 letters the text itself still fits, but the break takes it to room + 2.
  EXPECT_TRUE(up_request(std::string(room - 3, 'x') + " ").ok());
  EXPECT_FALSE(up_request(std::string(room - 1, 'x') + " ").ok());
}

// An escaped quote and an escaped backslash are undone; an unescaped inner quote, the escape \n, a
// backslash that swallows the closing quote and a missing end each make the reply unexpected. Even
// one trailing space does.
TEST(ParseOkReply, success_daemon_errors_and_strange_replies_are_told_apart) {
  EXPECT_TRUE(parse_ok_reply(R"({"ok":true})").ok());
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {R"({"ok":false,"error":"нет адреса"})", "нет адреса"},
      {R"({"ok":false,"error":"a \"q\" and C:\\x"})", R"(a "q" and C:\x)"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":false,"error":"неизвестная команда"})", "неизвестная команда"},
      {R"({"ok":true} )", "unexpected reply from the daemon: {\"ok\":true} "},
      {R"({"ok":false,"error":"a"b"})", "unexpected reply"},
      {R"({"ok":false,"error":"\n"})", "unexpected reply"},
      {R"({"ok":false,"error":"\"})", "unexpected reply"},
      {R"({"ok":false,"error":"x)", "unexpected reply"},
      {"", "unexpected reply from the daemon: "},
  };
  for (const Case& c : cases) {
    const Status status = parse_ok_reply(c.reply);
    ASSERT_FALSE(status.ok()) << c.reply;
    // Compares just as many bytes as the entry gives, so an entry may hold the start of the
    // message and leave out the quoted reply.
    EXPECT_EQ(status.error().substr(0, c.error.size()), c.error) << c.reply;
  }
}

TEST(ParseOkReply, a_long_strange_reply_is_quoted_shortened) {
  const Status status = parse_ok_reply(std::string(5000, 'z'));
  ASSERT_FALSE(status.ok());
  EXPECT_LT(status.error().size(), 300u);
}

TEST(ParseKillSwitchReply, the_four_shapes_are_read_and_put_into_words_and_anything_else_is_unexpected) {
  struct Case {
    std::string reply;
    KillSwitchStatus status;
    std::string line;
  };
  const Case cases[] = {
      {R"({"on":true,"blocking":true})", {true, true}, "kill switch on · blocking"},
      {R"({"on":true,"blocking":false})", {true, false}, "kill switch on · not blocking (no tunnel yet)"},
      {R"({"on":false,"blocking":false})", {false, false}, "kill switch off"},
      {R"({"on":false,"blocking":true})", {false, true}, "kill switch off · still blocking"},
  };
  for (const Case& c : cases) {
    const Result<KillSwitchStatus> parsed = parse_kill_switch_reply(c.reply);
    ASSERT_TRUE(parsed.ok()) << c.reply;
    EXPECT_EQ(parsed.value(), c.status) << c.reply;
    // The words are made from the parsed value, not from the table's status, so each row runs the
    // whole way from reply to text.
    EXPECT_EQ(kill_switch_line(parsed.value()), c.line);
  }
  // A missing field, another command's reply, numbers in place of booleans and a trailing space.
  for (const char* reply : {R"({"on":true})", R"({"ok":true})", R"({"on":1,"blocking":0})", R"({"on":true,"blocking":true} )"}) {
    EXPECT_FALSE(parse_kill_switch_reply(reply).ok()) << reply;
  }
}

TEST(ParseStatusReply, both_reply_shapes_are_read) {
  const Result<TunnelStatus> down = parse_status_reply(R"({"up":false,"handshake":0,"rx":0,"tx":0})");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down.value(), TunnelStatus{});

  // rx is 2^64 - 1, the largest value the field holds, and must come through unchanged.
  const Result<TunnelStatus> up =
      parse_status_reply(R"({"up":true,"handshake":1765700000,"rx":18446744073709551615,"tx":0})");
  ASSERT_TRUE(up.ok()) << up.error();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(up.value(), (TunnelStatus{.up = true, .handshake = 1765700000u, .rx = 18446744073709551615u, .tx = 0}));
}

// Counters are bare digits: a sign or an empty number is refused, and 18446744073709551616, one
// above the 64-bit maximum, must fail and not wrap to 0. A down reply with a handshake other than
// 0 is refused as well, since the down shape is fixed.
TEST(ParseStatusReply, anything_else_is_an_unexpected_reply) {
  for (const char* reply : {
           R"({"up":true,"handshake":1,"rx":2})",
           R"({"up":true,"handshake":1,"rx":2,"tx":3} )",
           R"({"up":true,"handshake":1,"rx":2,"tx":3}x)",
           R"({"up":true,"handshake":-1,"rx":2,"tx":3})",
           R"({"up":true,"handshake":+1,"rx":2,"tx":3})",
           R"({"up":true,"handshake":,"rx":2,"tx":3})",
           R"({"up":true,"handshake":1,"rx":18446744073709551616,"tx":3})",
           R"({"up":false,"handshake":5,"rx":0,"tx":0})",
           R"({"ok":true})",
           "",
       }) {
    const Result<TunnelStatus> status = parse_status_reply(reply);
    ASSERT_FALSE(status.ok()) << reply;
    EXPECT_NE(status.error().find("unexpected reply"), std::string::npos);
  }
}

TEST(FormatBytes, sizes_get_binary_units_with_one_decimal_below_ten) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},     {1024, "1.0 KiB"},       {10137, "9.9 KiB"},
      {10188, "9.9 KiB"},   {10189, "10 KiB"},    {317440, "310 KiB"},     {1048063, "1023 KiB"},
      {1048064, "1.0 MiB"}, {1258291, "1.2 MiB"}, {5ull << 30, "5.0 GiB"}, {18446744073709551615ull, "16 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

// What lies below the second unit is cut off, not rounded: 86399 s is 23 h 59 min 59 s and stays
// "23 h 59 min". 273600 s is 3 days (259200) and 14400 s, thus 4 h.
TEST(FormatDuration, a_duration_has_two_units_at_most_and_no_zero_remainder) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 s"},    {59, "59 s"},        {60, "1 min"},          {250, "4 min 10 s"}, {3599, "59 min 59 s"},
      {3600, "1 h"}, {7500, "2 h 5 min"}, {86399, "23 h 59 min"}, {86400, "1 d"},      {273600, "3 d 4 h"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(StatusLine, down_up_and_no_handshake_yet_are_put_into_words) {
  EXPECT_EQ(status_line(TunnelStatus{}, 1000), "down");
  EXPECT_EQ(status_line(TunnelStatus{true, 988, 1258291, 317440}, 1000),
            "up · handshake 12 s ago · received 1.2 MiB · sent 310 KiB");
  EXPECT_EQ(status_line(TunnelStatus{true, 0, 0, 148}, 1000), "up · no handshake yet · received 0 B · sent 148 B");
  // The handshake is 5 s after `now`; plain unsigned subtraction would wrap to an enormous age.
  EXPECT_EQ(status_line(TunnelStatus{true, 1005, 0, 0}, 1000), "up · handshake 0 s ago · received 0 B · sent 0 B");
}

}  // namespace
}  // namespace zelto
