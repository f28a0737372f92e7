/*
 * Checks the control protocol's text functions on strings alone, without opening a socket.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

#include "fixed_texts.h"

namespace zelto {
namespace {

// The explicit length 5 keeps the byte after the NUL in the input; 0x7f is above the blanked range
// and passes unchanged.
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

// The constant is written out by hand, so this comparison keeps it in step with error_reply.
TEST(ErrorReply, the_unknown_command_reply_carries_its_fixed_text) {
  EXPECT_EQ(UNKNOWN_COMMAND_REPLY, error_reply(UNKNOWN_COMMAND_TEXT));
}

TEST(ErrorReply, the_error_text_is_wrapped_as_json) {
  EXPECT_EQ(error_reply("в конфигурации нет адреса"), R"({"ok":false,"error":"в конфигурации нет адреса"})");
  EXPECT_EQ(error_reply("a\"b"), R"({"ok":false,"error":"a\"b"})");
}

// An empty line gives an empty command, not an absent one; "\xC3" is a lead byte without its
// continuation.
TEST(CommandOf, valid_lines_are_trimmed_and_invalid_utf8_refused) {
  EXPECT_EQ(command_of(" \tping\r\n"), "ping");
  EXPECT_EQ(command_of("up a\\nb \n"), "up a\\nb");
  EXPECT_EQ(command_of(""), "");
  EXPECT_EQ(command_of("ping\xFF\n"), std::nullopt);
  EXPECT_EQ(command_of("\xC3"), std::nullopt);
}

}  // namespace
}  // namespace zelto
