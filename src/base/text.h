// Text as the daemon reads it: UTF-8, Unicode White_Space, lines ending at LF,
// unsigned decimals. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends; `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// Removes White_Space characters at the start only.
std::string_view trim_start(std::string_view text);

// The maximal runs of non-White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Lines end at LF; a CR right before that LF goes with it; a final LF does not
// start a further, empty line. Text after the last LF is a line, CR and all.
std::vector<std::string_view> split_lines(std::string_view text);

// The fields between TABs, empty ones included: a text without a TAB is one
// field. The form of wg's listings.
std::vector<std::string_view> split_tabs(std::string_view line);

bool is_valid_utf8(std::string_view bytes);

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken; for an ill-formed subpart, its length
  bool valid;
};

// Decodes the character at `i` < s.size(). An ill-formed sequence is reported
// with the length of its maximal subpart, which is what a lossy decoder replaces.
Decoded decode_at(std::string_view s, std::size_t i);

// UTF-8 decoding that puts one U+FFFD in place of each maximal ill-formed
// subpart; well-formed input comes back unchanged.
std::string to_text_lossy(std::string_view bytes);

// Parses an unsigned decimal: one optional leading '+', then one or more ASCII
// digits and nothing else, no larger than `max`. Fails on anything else.
bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& out);

}  // namespace zelto
