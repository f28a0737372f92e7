// Bytes from other programs become text (to_text_lossy), and the white-space
// and line helpers every parser builds on.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "checks.h"

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

void check_lossy(std::string_view bytes) {
  const std::string text = zelto::to_text_lossy(bytes);
  FUZZ_CHECK(fuzz::strict_utf8(text));
  FUZZ_CHECK(zelto::is_valid_utf8(bytes) == fuzz::strict_utf8(bytes));
  if (fuzz::strict_utf8(bytes)) FUZZ_CHECK(text == bytes);
  FUZZ_CHECK(zelto::to_text_lossy(text) == text);
  // Each replaced subpart is at least one byte and at most three.
  std::size_t replacements = 0;
  for (std::size_t at = text.find(REPLACEMENT); at != std::string::npos; at = text.find(REPLACEMENT, at + 3)) {
    ++replacements;
  }
  FUZZ_CHECK(text.size() <= bytes.size() + 2 * replacements);
  // ASCII bytes are never swallowed by a replacement.
  std::size_t ascii_in = 0, ascii_out = 0;
  for (const char c : bytes) ascii_in += static_cast<unsigned char>(c) < 0x80;
  for (const char c : text) ascii_out += static_cast<unsigned char>(c) < 0x80;
  FUZZ_CHECK(ascii_in == ascii_out);
}

void check_white_space(std::string_view text) {
  const std::string_view trimmed = zelto::trim(text);
  FUZZ_CHECK(zelto::trim(trimmed) == trimmed);
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  std::size_t letters = 0;
  for (std::string_view word : zelto::split_white_space(text)) {
    FUZZ_CHECK(!word.empty() && zelto::trim(word) == word);
    FUZZ_CHECK(zelto::split_white_space(word).size() == 1);
    letters += word.size();
  }
  FUZZ_CHECK(letters <= trimmed.size());
  FUZZ_CHECK(zelto::split_white_space(trimmed).size() == zelto::split_white_space(text).size());
}

// Lines joined again with LF give the text back, less what a line end
// removes: the CR of each CRLF and one final LF.
void check_lines(std::string_view text) {
  const auto lines = zelto::split_lines(text);
  std::string joined;
  std::size_t crlf = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++crlf;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].find('\n') == std::string_view::npos);
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  const bool final_lf = text.ends_with('\n');
  FUZZ_CHECK(joined.size() + crlf + (final_lf ? 1 : 0) == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  check_lossy(bytes);
  const std::string text = zelto::to_text_lossy(bytes);
  check_white_space(text);
  check_lines(text);
  return 0;
}
