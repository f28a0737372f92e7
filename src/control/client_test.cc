#include "control/client.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "control/protocol.h"

namespace zelto {

void PrintTo(const TunnelStatus& s, std::ostream* out) {
  *out << "{up " << s.up << ", handshake " << s.handshake << ", rx " << s.rx << ", tx " << s.tx << '}';
}

namespace {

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
      {"# Привет\n", "up # Привет\\n"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = up_request(c.text);
    ASSERT_TRUE(line.ok()) << c.text << ": " << line.error();
    EXPECT_EQ(line.value(), c.line);
  }
}

TEST(UpRequest, refuses_what_the_daemon_would_not_get_back_unchanged) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the error text
  } cases[] = {
      {"", "empty"},
      {"a\nPostUp = echo \\n\n", "line 2: holds a backslash followed by \"n\""},
      {"a\rb\n", "line 1: holds a carriage return"},
      {"a\nb\r", "line 2: holds a carriage return"},
      {"a\r\r\n", "line 1: holds a carriage return"},
      {std::string("a\nb\0c\n", 6), "line 2: holds a NUL byte"},
      {"a\n\xff\n", "line 2: not valid UTF-8"},
      {"a\n\xc3", "line 2: not valid UTF-8"},
      {"\xed\xa0\x80\n", "line 1: not valid UTF-8"},
      {"[Interface] ", "ends in white space"},
      {"[Interface]\n\t", "ends in white space"},
      {"[Interface]\n\xc2\xa0", "ends in white space"},
      {"   ", "ends in white space"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = up_request(c.text);
    ASSERT_FALSE(line.ok()) << c.text;
    EXPECT_NE(line.error().find(c.reason), std::string::npos) << line.error();
  }
}

TEST(UpRequest, a_request_line_at_the_daemon_limit_passes_and_one_byte_more_is_refused) {
  const std::size_t room = MAX_REQUEST_BYTES - 3;  // "up "; the line feed after the line does not count
  EXPECT_TRUE(up_request(std::string(room, 'x')).ok());
  const Result<std::string> over = up_request(std::string(room + 1, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("limit"), std::string::npos);
  // Every line feed costs two bytes on the wire.
  EXPECT_FALSE(up_request(std::string(room / 2 + 1, '\n')).ok());
}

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
    EXPECT_EQ(status.error().substr(0, c.error.size()), c.error) << c.reply;
  }
}

TEST(ParseOkReply, a_long_strange_reply_is_quoted_shortened) {
  const Status status = parse_ok_reply(std::string(5000, 'z'));
  ASSERT_FALSE(status.ok());
  EXPECT_LT(status.error().size(), 300u);
}

TEST(ParseStatusReply, both_reply_shapes_are_read) {
  const Result<TunnelStatus> down = parse_status_reply(R"({"up":false,"handshake":0,"rx":0,"tx":0})");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down.value(), TunnelStatus{});

  const Result<TunnelStatus> up =
      parse_status_reply(R"({"up":true,"handshake":1765700000,"rx":18446744073709551615,"tx":0})");
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up.value(), (TunnelStatus{.up = true, .handshake = 1765700000u, .rx = 18446744073709551615u, .tx = 0}));
}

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
  EXPECT_EQ(status_line(TunnelStatus{true, 1005, 0, 0}, 1000), "up · handshake 0 s ago · received 0 B · sent 0 B");
}

}  // namespace
}  // namespace zelto
