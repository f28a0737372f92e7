// The configuration carried by "up ": request-form unescaping, parse_conf and
// the CONF_FILE content built from it. The input is what follows "up " on a
// request line, so it is UTF-8 (the daemon drops any other line) and has no LF.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "checks.h"
#include "paths.h"
#include "tunnel/conf.h"

namespace {

// Keys whose lines never reach wg: the daemon applies or discards them.
constexpr std::array<std::string_view, 9> KEPT_FROM_WG = {"address", "dns",      "mtu",        "table", "postup",
                                                          "predown", "postdown", "saveconfig", "preup"};

// A line is read as wg reads it: up to its first "#", without white space,
// letters in any case; the daemon's keys match by prefix.
// Only the white space wg drops is left out: a key led by another (U+00A0)
// is no key of ours, and check_conf refuses its line.
bool kept_from_wg(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::string lowered;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    lowered.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view key : KEPT_FROM_WG) {
    if (lowered.starts_with(key)) return true;
  }
  return false;
}

std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The white space that wg drops; any other (U+00A0 …) stays in a value, and
// check_conf refuses its line.
bool has_wg_space(std::string_view text) { return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos; }

// A value ends where wg's comment begins and has none of wg's white space
// at either end.
void check_value(std::string_view value) {
  FUZZ_CHECK(value.find('#') == std::string_view::npos);
  FUZZ_CHECK(value.empty() || (!has_wg_space(value.substr(0, 1)) && !has_wg_space(value.substr(value.size() - 1))));
}

void check_list_entry(std::string_view entry) {
  check_value(entry);
  FUZZ_CHECK(!entry.empty() && entry.find(',') == std::string_view::npos);
}

void check_unescape(std::string_view request_form, const std::string& text) {
  FUZZ_CHECK(text.find("\\n") == std::string::npos);
  FUZZ_CHECK(escape(text) == request_form);
}

void check_conf(std::string_view text, const zelto::Conf& conf) {
  // wg gets exactly the lines that carry no key of ours, raw and in order.
  std::vector<std::string> expected;
  for (std::string_view line : zelto::split_lines(text)) {
    if (!kept_from_wg(line)) expected.emplace_back(line);
  }
  FUZZ_CHECK(conf.wg_lines == expected);
  for (const auto* list : {&conf.addresses, &conf.dns}) {
    for (const std::string& entry : *list) check_list_entry(entry);
  }
  if (conf.table) check_value(*conf.table);
  if (conf.endpoint_host && !conf.endpoint_host->empty()) {
    const char first = conf.endpoint_host->front(), last = conf.endpoint_host->back();
    FUZZ_CHECK(first != '[' && first != ']' && last != '[' && last != ']');
  }
}

// The file that wg reads holds no line that parse_conf would keep from wg, and
// reading it again gives the same lines for wg and the same endpoint, up to
// what a join with LF cannot show: a CR at the end of a line that is not the
// last reads back as part of the line break, and a final empty line vanishes
// (a final LF ends the text).
void check_conf_file(const zelto::Conf& conf) {
  const std::string content = zelto::conf_file_content(conf);
  for (std::string_view line : zelto::split_lines(content)) FUZZ_CHECK(!kept_from_wg(line));
  const zelto::Conf again = zelto::parse_conf(content);
  std::vector<std::string> expected = conf.wg_lines;
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    if (expected[i].ends_with('\r')) expected[i].pop_back();
  }
  if (!expected.empty() && expected.back().empty()) expected.pop_back();
  FUZZ_CHECK(again.wg_lines == expected);
  FUZZ_CHECK(again.addresses.empty() && again.dns.empty() && !again.mtu && !again.table);
  FUZZ_CHECK(again.endpoint_host == conf.endpoint_host);
  FUZZ_CHECK(again.peers == conf.peers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request_form = fuzz::bytes_of(data, size);
  if (request_form.find('\n') != std::string_view::npos || !fuzz::strict_utf8(request_form)) return 0;
  const std::string text = zelto::unescape_request(request_form);
  check_unescape(request_form, text);
  const zelto::Conf conf = zelto::parse_conf(text);
  check_conf(text, conf);
  check_conf_file(conf);
  return 0;
}
