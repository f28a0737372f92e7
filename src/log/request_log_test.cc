#include "log/request_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "log/log_capture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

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
  for (const auto& c : cases) EXPECT_EQ(redacted(c.error, parts), c.shown) << c.error;
}

TEST(Redacted, a_part_that_begins_within_what_is_read_is_hidden_whole) {
  const std::string secret(100, 'S');
  const std::string text = std::string(MAX_REDACTED_INPUT - 10, '.') + secret + std::string(5000, '.');
  const std::string shown = redacted(text, {secret});
  EXPECT_EQ(shown.find('S'), std::string::npos);
  EXPECT_NE(shown.find("[hidden]"), std::string::npos);
  EXPECT_TRUE(shown.ends_with("..."));
  EXPECT_LT(shown.size(), MAX_REDACTED_INPUT + 20);
}

TEST(Redacted, the_longest_part_wins_and_short_parts_are_not_hidden) {
  EXPECT_EQ(redacted("abcdefgh", {"abcd", "abcdefgh"}), "[hidden]");
  const std::vector<std::string> parts = configuration_parts("MTU = 80\\nA = b");
  EXPECT_EQ(std::count(parts.begin(), parts.end(), "80"), 0);
  EXPECT_EQ(redacted("exit 80", parts), "exit 80");
}

TEST(DescribeRequest, an_outcome_line_with_the_error_text_and_the_time_taken) {
  EXPECT_EQ(describe_request("down", std::nullopt, 12ms), (LogLine{LogLevel::info, "request down: ok, 12 ms"}));
  EXPECT_EQ(describe_request("up", "wireguard-go не смог создать интерфейс", 3100ms),
            (LogLine{LogLevel::warn, "request up failed after 3.100 s: wireguard-go не смог создать интерфейс"}));
}

TEST(LogRequest, the_error_of_an_up_is_logged_without_the_configuration) {
  LogCapture capture;
  log_info("prime");
  capture.take();
  log_request("up", "wg setconf: Line unrecognized: `PresharedKey=PSKMARKER'", CONFIG, 5ms);
  const std::string lines = capture.take();
  EXPECT_NE(lines.find(" warn request up failed after 5 ms: wg setconf: Line unrecognized: `[hidden]'\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("MARKER"), std::string::npos);
}

}  // namespace
}  // namespace zelto
