#include "tunnel/conf.h"

#include <array>

#include "base/text.h"
#include "fixed_texts.h"

namespace zelto {
namespace {

// Only ASCII letters fold: a key spelled with a non-ASCII look-alike must not
// match. `key` is lower case.
bool starts_with_key(std::string_view line, std::string_view key) {
  if (line.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = line[i];
    const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowered != key[i]) return false;
  }
  return true;
}

// wg drops everything from the first "#" of a line before it reads the line.
std::string_view without_comment(std::string_view line) { return line.substr(0, line.find('#')); }

std::string_view value_of(std::string_view trimmed_line) {
  const std::string_view uncommented = without_comment(trimmed_line);
  const auto eq = uncommented.find('=');
  if (eq == std::string_view::npos) return {};
  return trim(uncommented.substr(eq + 1));
}

void append_list_entries(std::string_view value, std::vector<std::string>& out) {
  for (;;) {
    const auto comma = value.find(',');
    for (std::string_view word : split_white_space(value.substr(0, comma))) out.emplace_back(word);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::uint32_t> parse_mtu(std::string_view value) {
  unsigned long long n = 0;
  if (!parse_unsigned(value, 0xFFFFFFFFull, n)) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::string> parse_endpoint_host(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  const auto is_bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && is_bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_bracket(host.back())) host.remove_suffix(1);
  return std::string(host);
}

enum class Key { address, dns, mtu, table, dropped, endpoint, other };

// Prefix tests in a fixed order: the first key that matches decides.
Key classify(std::string_view line) {
  struct Entry {
    std::string_view prefix;
    Key key;
  };
  static constexpr std::array<Entry, 10> keys{{
      {"address", Key::address},
      {"dns", Key::dns},
      {"mtu", Key::mtu},
      {"table", Key::table},
      {"postup", Key::dropped},
      {"predown", Key::dropped},
      {"preup", Key::dropped},
      {"postdown", Key::dropped},
      {"saveconfig", Key::dropped},
      {"endpoint", Key::endpoint},
  }};
  for (const auto& entry : keys) {
    if (starts_with_key(line, entry.prefix)) return entry.key;
  }
  return Key::other;
}

}  // namespace

std::string unescape_request(std::string_view request_form) {
  std::string out;
  out.reserve(request_form.size());
  for (std::size_t i = 0; i < request_form.size(); ++i) {
    if (request_form[i] == '\\' && i + 1 < request_form.size() && request_form[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(request_form[i]);
    }
  }
  return out;
}

bool is_dropped_line(std::string_view line) { return classify(trim(line)) == Key::dropped; }

Conf parse_conf(std::string_view text) {
  Conf conf;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    const std::string_view value = value_of(line);
    switch (classify(line)) {
      case Key::address: append_list_entries(value, conf.addresses); break;
      case Key::dns: append_list_entries(value, conf.dns); break;
      case Key::mtu: conf.mtu = parse_mtu(value); break;
      case Key::table: conf.table = std::string(value); break;
      case Key::dropped: break;
      case Key::endpoint:
        conf.endpoint_host = parse_endpoint_host(value);
        conf.wg_lines.emplace_back(raw);
        break;
      case Key::other: conf.wg_lines.emplace_back(raw); break;
    }
  }
  return conf;
}

Status check_limits(const Conf& conf) {
  if (conf.addresses.size() > MAX_ADDRESSES) return Error{std::string(TOO_MANY_ADDRESSES)};
  if (conf.dns.size() > MAX_DNS_SERVERS) return Error{std::string(TOO_MANY_DNS_SERVERS)};
  return Ok{};
}

Status check_supported(std::string_view text, const Conf& conf) {
  if (text.find('\0') != std::string_view::npos) return Error{std::string(NUL_IN_CONFIGURATION)};
  if (conf.table && *conf.table != "auto" && *conf.table != "main") {
    return Error{std::string(UNSUPPORTED_TABLE_ERROR) + *conf.table};
  }
  return Ok{};
}

std::size_t count_peers(const Conf& conf) {
  std::size_t peers = 0;
  for (const std::string& line : conf.wg_lines) {
    std::string bare;
    for (std::string_view word : split_white_space(without_comment(line))) bare += word;
    for (char& c : bare) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (bare == "[peer]") ++peers;
  }
  return peers;
}

std::string conf_file_content(const Conf& conf) {
  std::string out;
  for (std::size_t i = 0; i < conf.wg_lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += conf.wg_lines[i];
  }
  return out;
}

std::string first_peer_public_key(std::string_view conf_text) {
  bool in_first_peer = false;
  for (std::string_view raw : split_lines(conf_text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with('[')) {
      if (in_first_peer) return {};
      in_first_peer = line.size() == 6 && starts_with_key(line, "[peer]");
    } else if (in_first_peer && starts_with_key(line, "publickey")) {
      return std::string(value_of(line));
    }
  }
  return {};
}

}  // namespace zelto
