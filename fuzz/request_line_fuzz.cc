// A request line from the socket up to the dispatch: UTF-8 check and trim
// (command_of), classification (parse_request), and the JSON string that an
// error reply would carry (json_str, error_reply).
#include <cstdint>
#include <string>

#include "base/text.h"
#include "checks.h"
#include "control/protocol.h"
#include "control/requests.h"

namespace {

bool white_at_start(std::string_view s) { return zelto::trim_start(s).size() != s.size(); }
bool white_at_end(std::string_view s) {
  const std::string_view trimmed = zelto::trim(s);
  return !s.empty() && (trimmed.empty() || trimmed.data() + trimmed.size() != s.data() + s.size());
}

void check_command(std::string_view line, std::string_view command) {
  // The command is the line itself with white space cut from both ends.
  FUZZ_CHECK(command.data() >= line.data() && command.data() + command.size() <= line.data() + line.size());
  FUZZ_CHECK(!white_at_start(command) && !white_at_end(command));
  FUZZ_CHECK(fuzz::strict_utf8(command));
}

void check_request(std::string_view command) {
  const zelto::Request request = zelto::parse_request(command);
  FUZZ_CHECK((request.name() == "status") == (command == "status"));
  FUZZ_CHECK((request.name() == "down") == (command == "down"));
  FUZZ_CHECK((request.name() == "ping") == (command == "ping"));
  const bool up = command.size() >= 4 && command.starts_with("up ");
  FUZZ_CHECK((request.name() == "up") == up);
  FUZZ_CHECK(request.row != nullptr || request.name().empty());
  if (up) {
    FUZZ_CHECK(request.argument == command.substr(3));
    FUZZ_CHECK(!request.argument.empty() && !white_at_end(request.argument));
  } else {
    FUZZ_CHECK(request.argument.empty());
  }
}

// json_str must give a JSON string that decodes to the text with every
// control character turned into a blank, and that holds no control byte.
void check_json_str(std::string_view text) {
  const std::string json = zelto::json_str(text);
  std::string decoded;
  FUZZ_CHECK(fuzz::decode_json_string(json, decoded));
  std::string expected(text);
  for (char& c : expected) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  FUZZ_CHECK(decoded == expected);
  for (const char c : json) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);

  const std::string reply = zelto::error_reply(text);
  constexpr std::string_view head = R"({"ok":false,"error":)";
  FUZZ_CHECK(reply.starts_with(head) && reply.ends_with("}"));
  FUZZ_CHECK(reply.substr(head.size(), reply.size() - head.size() - 1) == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::bytes_of(data, size);
  const std::optional<std::string_view> command = zelto::command_of(line);
  FUZZ_CHECK(command.has_value() == fuzz::strict_utf8(line));
  if (!command) return 0;
  check_command(line, *command);
  check_request(*command);
  check_json_str(*command);
  return 0;
}
