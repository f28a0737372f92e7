#include "control/protocol.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(JsonStr, quote_and_backslash_are_escaped_and_control_characters_blanked) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnext\r", R"("tab here next ")"},
      {std::string("nul\0x", 5), R"("nul x")"},
      {"\x1f\x7f", "\" \x7f\""},
      {"конфиг: ошибка", "\"конфиг: ошибка\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_str(c.in), c.out);
}

TEST(ErrorReply, the_error_text_is_wrapped_as_json) {
  EXPECT_EQ(error_reply("в конфигурации нет адреса"), R"({"ok":false,"error":"в конфигурации нет адреса"})");
  EXPECT_EQ(error_reply("a\"b"), R"({"ok":false,"error":"a\"b"})");
}

TEST(ErrorInReply, gives_back_the_error_text_of_a_failure_reply_and_nothing_for_another) {
  for (const std::string text : {"в конфигурации нет адреса", "a\"b\\c", "", "x\"}"}) {
    EXPECT_EQ(error_in_reply(error_reply(text)), text);
  }
  EXPECT_EQ(error_in_reply(error_reply("line\nbreak")), "line break");
  EXPECT_EQ(error_in_reply(R"({"ok":true})"), std::nullopt);
  EXPECT_EQ(error_in_reply(R"({"up":false,"handshake":0,"rx":0,"tx":0})"), std::nullopt);
  EXPECT_EQ(error_in_reply(R"({"ok":false,"error":")"), std::nullopt);
}

TEST(ParseRequest, ping_is_known_and_everything_unrecognised_unknown) {
  EXPECT_EQ(parse_request("ping").kind, RequestKind::ping);
  EXPECT_EQ(UNKNOWN_COMMAND_REPLY.size(), 60u);
  for (const char* command : {"", "PING", "Ping", "ping now", "pingx", "stat", "statuss", "Down", "up", "up\tx", "upx",
                              "u p", "\xC2\xA0ping"}) {
    EXPECT_EQ(parse_request(command).kind, RequestKind::unknown) << command;
  }
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

TEST(ParseRequest, up_takes_everything_after_the_first_space) {
  const Request two_spaces = parse_request("up  x");
  EXPECT_EQ(two_spaces.kind, RequestKind::up);
  EXPECT_EQ(two_spaces.config, " x");
  EXPECT_EQ(parse_request("up [Interface]\\nAddress = 10.0.0.2/32").config, "[Interface]\\nAddress = 10.0.0.2/32");
  EXPECT_EQ(parse_request("status").kind, RequestKind::status);
  EXPECT_EQ(parse_request("down").kind, RequestKind::down);
  EXPECT_EQ(parse_request("up ").kind, RequestKind::unknown);
}

TEST(CommandOf, valid_lines_are_trimmed_and_invalid_utf8_refused) {
  EXPECT_EQ(command_of(" \tping\r\n"), "ping");
  EXPECT_EQ(command_of("up a\\nb \n"), "up a\\nb");
  EXPECT_EQ(command_of(""), "");
  EXPECT_EQ(command_of("ping\xFF\n"), std::nullopt);
  EXPECT_EQ(command_of("\xC3"), std::nullopt);
}

}  // namespace
}  // namespace zelto
