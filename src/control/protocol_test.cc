#include "control/protocol.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(JsonStr, EscapesQuoteAndBackslashAndBlanksControlCharacters) {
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

TEST(ErrorReply, WrapsTheErrorTextAsJson) {
  EXPECT_EQ(error_reply("в конфигурации нет адреса"), R"({"ok":false,"error":"в конфигурации нет адреса"})");
  EXPECT_EQ(error_reply("a\"b"), R"({"ok":false,"error":"a\"b"})");
}

TEST(ReplyTo, AnswersPingAndRejectsEverythingUnrecognised) {
  EXPECT_EQ(reply_to("ping"), R"({"ok":true})");
  EXPECT_EQ(UNKNOWN_COMMAND_REPLY.size(), 60u);
  for (const char* command : {"", "PING", "Ping", "ping now", "pingx", "stat", "statuss", "Down", "up", "up\tx",
                              "upx", "u p", "\xC2\xA0ping"}) {
    EXPECT_EQ(reply_to(command), UNKNOWN_COMMAND_REPLY) << command;
  }
}

}  // namespace
}  // namespace zelto
