/*
 * Code that looks at whole characters steps through the text with decode_at, whose length is at
 * least one even for ill-formed bytes, so each such loop moves forward. Splitting at LF and TAB
 * searches plain bytes instead, which is sound because no multi-byte UTF-8 sequence contains an
 * ASCII byte. The trimming and splitting functions copy nothing: their views point into the
 * caller's text, which must outlive them.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace zelto {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

Decoded decode_at(std::string_view s, std::size_t i) {
  const unsigned char lead = byte_at(s, i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  // The range allowed for the next byte. Some leads narrow it for the second byte only: E0 and F0
  // raise `low` to shut out overlong forms, ED lowers `high` to shut out surrogates, and F4 lowers
  // it to stay within U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t taken = 1;
  for (; taken <= need; ++taken) {
    // `taken` counts the lead and the continuation bytes accepted so far, not the byte that
    // failed, so the caller decodes that one afresh: E2 82 7A gives length 2, and the next call
    // starts at 7A.
    if (i + taken >= s.size()) return {0xFFFD, taken, false};
    const unsigned char b = byte_at(s, i + taken);
    if (b < low || b > high) return {0xFFFD, taken, false};
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, taken, true};
}

namespace {

// Start of the last character of non-empty `s`.
std::size_t last_char_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  // Three steps back are enough, since a character has at most three continuation bytes.
  for (int back = 0; back < 3 && i > 0 && (byte_at(s, i) & 0xC0) == 0x80; ++back) --i;
  return i;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (!d.valid || !is_white_space(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    const Decoded d = decode_at(text, start);
    // The decoded character must reach the very end. In "a" followed by a space and a stray 80,
    // the step back lands on the space, whose length 1 stops short of the end, so nothing is cut.
    if (!d.valid || start + d.length != text.size() || !is_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // An ill-formed subpart counts as part of a word, so no bytes are lost between words.
    const bool white = d.valid && is_white_space(d.code_point);
    if (white && in_word) words.push_back(text.substr(word_start, i - word_start));
    if (!white && !in_word) word_start = i;
    in_word = !white;
    i += d.length;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    // Without a further TAB, `tab` is npos and substr takes the whole rest, which makes the last
    // field, possibly empty.
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    // Only one CR goes, so "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs dominate every input we see (a tool's output can be hundreds
    // of MiB); skip them eight bytes at a time, then byte by byte, without decoding.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // The mask picks the top bit of each byte, so the test does not depend on byte order. One
      // non-ASCII byte among the eight sends the loop on to single bytes.
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (byte_at(bytes, i) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_text_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  // Only a starting size: a replacement takes three bytes, even for a single bad one, and the
  // string grows if needed.
  text.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      text.append(bytes.substr(i, d.length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return text;
}

bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<unsigned long long>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Written on success only, so after a failure `out` still holds what the caller had there.
  out = value;
  return true;
}

}  // namespace zelto
