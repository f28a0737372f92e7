/*
 * Takes a WireGuard configuration apart line by line and refuses what the daemon does not support.
 * classify_line says what a line is, and both parse_conf and the line checks build on it, so they
 * agree on each line. parse_conf moves the daemon's own settings into fields, drops hook and
 * SaveConfig lines and keeps the remaining lines as written for conf_file_content to put together
 * again. check_conf judges the raw text first and the parsed result after it. Its route and
 * endpoint checks look at the peers as merged by public key, not at the sections as written.
 */
#include "tunnel/conf.h"

#include <algorithm>
#include <array>

#include "netsettings/route_plan.h"
#include "base/text.h"
#include "fixed_texts.h"

namespace zelto {
namespace {

// wg drops everything from the first "#" of a line before it reads the line.
std::string_view without_comment(std::string_view line) { return line.substr(0, line.find('#')); }

// Written out because isspace depends on the locale and must not be given a negative char, which a
// byte of UTF-8 text can be.
bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The white space wg drops: what isspace() takes in the C locale, no more.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits at the first "=", so the padding of a base64 key stays in the value: "PublicKey = abc="
// gives "abc=". A missing "=" and an empty value both give empty text; ConfLine::has_equals tells
// them apart. The result points into the caller's line.
std::string_view value_of(std::string_view trimmed_line) {
  const std::string_view uncommented = without_comment(trimmed_line);
  const auto eq = uncommented.find('=');
  if (eq == std::string_view::npos) return {};
  return trim_blanks(uncommented.substr(eq + 1));
}

// True when `text` holds a Unicode White_Space character that wg keeps as
// part of the key or value (U+00A0, U+2028, U+3000 ...).
bool has_foreign_white_space(std::string_view text) {
  // Steps by whole characters, so that a byte inside a longer sequence is not judged on its own.
  // The lower bound of 0x80 leaves out the ASCII blanks, which trimming and compacting deal with.
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && d.code_point >= 0x80 && is_white_space(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

void append_list_entries(std::string_view value, std::vector<std::string>& out) {
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A string that was moved from has no guaranteed content; clearing it makes it a fresh, empty
    // word.
    word.clear();
  };
  for (const char c : value) {
    if (c == ',' || is_ascii_blank(c)) {
      flush();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it to push it out.
  flush();
}

// wg leaves the white space of a value out and splits it at commas alone; a
// piece left empty (an empty value too) is kept, so that what wg would refuse
// is refused here, before anything changes.
void append_comma_pieces(std::string_view compact_value, std::vector<std::string>& out) {
  // "a,,b" gives "a", an empty piece and "b"; an empty value gives one empty piece, since the
  // piece is stored before the end is tested.
  for (;;) {
    const auto comma = compact_value.find(',');
    out.emplace_back(compact_value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    compact_value.remove_prefix(comma + 1);
  }
}

// The bound is that of the 32-bit result, so the cast loses nothing. Whether the number is a
// usable MTU is decided by is_usable_mtu.
std::optional<std::uint32_t> parse_mtu(std::string_view value) {
  unsigned long long n = 0;
  if (!parse_unsigned(value, 0xFFFFFFFFull, n)) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Cuts at the last colon, since an IPv6 address has colons of its own: "[2001:db8::7]:51820" gives
// "2001:db8::7" and "vpn.example:51820" gives "vpn.example". Without a colon there is no host. The
// port is not looked at here.
std::optional<std::string> parse_endpoint_host(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  const auto is_bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && is_bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_bracket(host.back())) host.remove_suffix(1);
  return std::string(host);
}

// `text` without white space and with ASCII letters in lower case: what wg
// compares.
std::string compact_lower(std::string_view text) {
  // "Allowed IPs = X" becomes "allowedips=x". This form serves only to recognise headers and keys;
  // values must not be taken from it, as their letters have lost their case.
  std::string out;
  for (const char c : text) {
    if (is_ascii_blank(c)) continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Keeps upper and lower case, unlike compact_lower, because base64 keys that differ only in case
// are different keys.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (!is_ascii_blank(c)) out.push_back(c);
  }
  return out;
}

// The compact form must match whole, so "[ PEER ]" is a peer header, while "[peer]x" is some other
// header and ends the current peer section in parse_conf.
LineKind header_kind(std::string_view compact) {
  if (compact == "[interface]") return LineKind::interface_header;
  if (compact == "[peer]") return LineKind::peer_header;
  return LineKind::other_header;
}

// The daemon's own keys match by prefix, in this order: the first decides.
LineKind key_kind(std::string_view compact) {
  struct Entry {
    std::string_view prefix;
    LineKind kind;
  };
  // A longer key that begins with one of these counts as that key, so "addresses=" is an address
  // line. At present no prefix here is the beginning of another; the order starts to matter once
  // an entry is added that is.
  static constexpr std::array<Entry, 10> daemon_keys{{
      {"address", LineKind::address},
      {"dns", LineKind::dns},
      {"mtu", LineKind::mtu},
      {"table", LineKind::table},
      {"postup", LineKind::dropped},
      {"predown", LineKind::dropped},
      {"preup", LineKind::dropped},
      {"postdown", LineKind::dropped},
      {"saveconfig", LineKind::dropped},
      {"endpoint", LineKind::endpoint},
  }};
  for (const auto& entry : daemon_keys) {
    if (compact.starts_with(entry.prefix)) return entry.kind;
  }
  // Unlike the table above, these keys must match in full up to the "=". A line without "=" is
  // compared whole and can still match, with an empty value.
  const std::string_view key = compact.substr(0, compact.find('='));
  if (key == "publickey") return LineKind::public_key;
  if (key == "allowedips") return LineKind::allowed_ips;
  return LineKind::other;
}

// parse_conf keeps lines of these kinds away from wg, so wg can never complain of a missing "=" in
// them; check_key_lines has to.
bool is_daemon_value_key(LineKind kind) {
  return kind == LineKind::address || kind == LineKind::dns || kind == LineKind::mtu || kind == LineKind::table;
}

// Stops at the first bad line and names it, counting from 1 and including blank and comment lines.
// Foreign white space is refused in a line of any kind, but not inside a comment, which
// classify_line cuts off before it looks.
Status check_key_lines(std::string_view text) {
  std::size_t number = 0;
  for (const std::string_view line : split_lines(text)) {
    ++number;
    const ConfLine read = classify_line(line);
    if (read.foreign_white_space) {
      return Error{std::string(FOREIGN_WHITE_SPACE_BEFORE) + std::to_string(number) + std::string(LINE_OF_CONFIGURATION)};
    }
    if (is_daemon_value_key(read.kind) && !read.has_equals) {
      return Error{std::string(KEY_WITHOUT_EQUALS_BEFORE) + std::to_string(number) + std::string(LINE_OF_CONFIGURATION)};
    }
  }
  return Ok{};
}

// Works on the text because Conf::mtu cannot serve the check: a value that parse_mtu cannot read
// leaves it as empty as a missing line does. As in parse_conf, the last MTU line counts.
std::optional<std::string> last_mtu_value(std::string_view text) {
  std::optional<std::string> value;
  for (const std::string_view line : split_lines(text)) {
    const ConfLine read = classify_line(line);
    if (read.kind == LineKind::mtu) value = std::string(read.value);
  }
  return value;
}

// Empty keeps the default, as an absent MTU line does.
bool is_usable_mtu(std::string_view value) {
  unsigned long long n = 0;
  // parse_unsigned has to come before the comparison with MIN_MTU, since it is what fills n.
  return value.empty() || (parse_unsigned(value, MAX_MTU, n) && n >= MIN_MTU);
}

// Each row counts what the bring-up spends a command on. The routed prefixes
// are bounded by plan_routes, which check_conf asks after these.
struct Limit {
  std::size_t (*count)(const Conf&);
  std::size_t max;
  std::string_view refusal;
};
// A count equal to its maximum still passes. When several are exceeded, the first row decides
// which refusal is reported.
constexpr Limit LIMITS[] = {
    {[](const Conf& conf) { return conf.addresses.size(); }, MAX_ADDRESSES, TOO_MANY_ADDRESSES},
    {[](const Conf& conf) { return conf.dns.size(); }, MAX_DNS_SERVERS, TOO_MANY_DNS_SERVERS},
    {[](const Conf& conf) { return conf.peers.size(); }, MAX_PEERS, TOO_MANY_PEERS},
};

}  // namespace

// Cuts the comment off first, then takes the kind from the lower-case form and the value from the
// text as written: "PublicKey = aB= # home" is a public_key line with the value "aB=".
ConfLine classify_line(std::string_view line) {
  const std::string_view trimmed = trim_blanks(line);
  const std::string_view uncommented = without_comment(trimmed);
  const std::string compact = compact_lower(uncommented);
  ConfLine out;
  out.foreign_white_space = has_foreign_white_space(uncommented);
  out.has_equals = uncommented.find('=') != std::string_view::npos;
  out.value = value_of(trimmed);
  out.compact_value = without_blanks(out.value);
  if (compact.empty()) {
    // Nothing is left of the line either way; if cutting at "#" made it shorter it was a comment,
    // otherwise it was blank.
    out.kind = uncommented.size() < trimmed.size() ? LineKind::comment : LineKind::blank;
  } else {
    out.kind = compact.starts_with('[') ? header_kind(compact) : key_kind(compact);
  }
  return out;
}

// Turns each backslash followed by "n" into a line feed. A backslash before any other character,
// or at the very end, is kept as it is.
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

// Reports no errors; refusing is left to check_conf. In the switch, "continue" keeps a line out of
// wg_lines and "break" lets it through. The daemon's own keys count in whatever section they
// stand.
Conf parse_conf(std::string_view text) {
  Conf conf;
  bool in_peer = false;
  for (std::string_view raw : split_lines(text)) {
    const ConfLine line = classify_line(raw);
    // Looked up anew for each line, because adding a peer can move the whole vector. Null outside
    // a peer section, where peer keys are passed on to wg but recorded for no peer.
    ConfPeer* const peer = in_peer ? &conf.peers.back() : nullptr;
    switch (line.kind) {
      case LineKind::address: append_list_entries(line.value, conf.addresses); continue;
      case LineKind::dns: append_list_entries(line.value, conf.dns); continue;
      // A later line replaces an earlier one, even with nothing when its value cannot be read;
      // Address and DNS lines add up instead.
      case LineKind::mtu: conf.mtu = parse_mtu(line.value); continue;
      case LineKind::table: conf.table = std::string(line.value); continue;
      case LineKind::dropped: continue;
      case LineKind::endpoint:
        // The host of the whole Conf comes from the last Endpoint line, inside a peer section or
        // not; each peer keeps its own beside it.
        conf.endpoint_host = parse_endpoint_host(line.value);
        if (peer) peer->endpoint_host = parse_endpoint_host(line.compact_value);
        if (peer) peer->endpoint = line.compact_value;
        break;
      case LineKind::peer_header:
        conf.peers.emplace_back();
        in_peer = true;
        break;
      case LineKind::interface_header:
      case LineKind::other_header: in_peer = false; break;
      case LineKind::public_key:
        if (peer) peer->public_key = line.compact_value;
        break;
      case LineKind::allowed_ips:
        // Several AllowedIPs lines within one section add up; only a later section with the same
        // key replaces them, in peers_as_loaded.
        if (peer) append_comma_pieces(line.compact_value, peer->allowed_ips);
        break;
      case LineKind::blank:
      case LineKind::comment:
      case LineKind::other: break;
    }
    // The line goes in untouched, with its comment, blanks and letter case.
    conf.wg_lines.emplace_back(raw);
  }
  return conf;
}

namespace {

// The first Address entry that is no address or prefix, if any.
std::optional<std::string> unreadable_address(const Conf& conf) {
  for (const std::string& entry : conf.addresses) {
    if (!parse_prefix(entry)) return entry;
  }
  return std::nullopt;
}

// The first numeric Endpoint that is_refused_endpoint refuses, if any. A
// name is resolved by wg: up checks what it resolved to.
std::optional<std::string> refused_endpoint(const Conf& conf) {
  // Goes through the merged peers, so an endpoint that a later section of the same peer replaces
  // is not held against the configuration.
  for (const ConfPeer& peer : peers_as_loaded(conf)) {
    if (!peer.endpoint_host) continue;
    const std::optional<IpAddress> address = parse_address(*peer.endpoint_host);
    if (address && is_refused_endpoint(*address, conf.dns, conf.addresses)) return *peer.endpoint_host;
  }
  return std::nullopt;
}

}  // namespace

// The order decides which error is reported when there are several. Addresses must be found
// readable before the endpoint check, because is_refused_endpoint passes over entries it cannot
// parse.
Status check_conf(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error{std::string(NUL_IN_CONFIGURATION)};
  if (Status keys = check_key_lines(text); !keys.ok()) return keys;
  const Conf conf = parse_conf(text);
  if (conf.addresses.empty()) return Error{std::string(NO_ADDRESS)};
  if (const std::optional<std::string> entry = unreadable_address(conf)) {
    return Error{std::string(BAD_ADDRESS_ERROR) + *entry};
  }
  for (const Limit& limit : LIMITS) {
    if (limit.count(conf) > limit.max) return Error{std::string(limit.refusal)};
  }
  // The plan itself is thrown away; only whether one can be made matters here.
  if (Result<RoutePlan> plan = plan_routes(every_allowed_ip(conf)); !plan.ok()) return plan.failure();
  // Compared with case: "auto", "main" and an empty value pass, while "off" or "Auto" is refused.
  if (conf.table && !conf.table->empty() && *conf.table != "auto" && *conf.table != "main") {
    return Error{std::string(UNSUPPORTED_TABLE_ERROR) + *conf.table};
  }
  if (const std::optional<std::string> mtu = last_mtu_value(text); mtu && !is_usable_mtu(*mtu)) {
    return Error{std::string(UNSUPPORTED_MTU_ERROR) + *mtu};
  }
  if (const std::optional<std::string> endpoint = refused_endpoint(conf)) {
    return Error{std::string(REFUSED_ENDPOINT_ERROR) + *endpoint};
  }
  return Ok{};
}

bool is_refused_endpoint(const IpAddress& endpoint, const std::vector<std::string>& dns,
                         const std::vector<std::string>& addresses) {
  if (is_special_address(endpoint)) return true;
  const IpPrefix host = host_prefix(endpoint);
  const auto equals = [&](const std::string& server) {
    const std::optional<IpAddress> parsed = parse_address(server);
    return parsed && host_prefix(*parsed) == host;
  };
  const auto holds = [&](const std::string& entry) {
    const std::optional<IpPrefix> prefix = parse_prefix(entry);
    return prefix && contains(*prefix, endpoint);
  };
  return std::any_of(dns.begin(), dns.end(), equals) || std::any_of(addresses.begin(), addresses.end(), holds);
}

std::vector<ConfPeer> peers_as_loaded(const Conf& conf) {
  std::vector<ConfPeer> peers;
  for (const ConfPeer& section : conf.peers) {
    const auto same_key = [&](const ConfPeer& peer) { return peer.public_key == section.public_key; };
    const auto earlier = std::find_if(peers.begin(), peers.end(), same_key);
    if (earlier == peers.end()) {
      peers.push_back(section);
      continue;
    }
    // Replaces the whole list, even with an empty one, whereas the endpoint below changes only if
    // the later section has one.
    earlier->allowed_ips = section.allowed_ips;
    if (section.endpoint_host) {
      earlier->endpoint_host = section.endpoint_host;
      earlier->endpoint = section.endpoint;
    }
  }
  return peers;
}

// Counts sections as written, so two with the same key are two here although peers_as_loaded makes
// them one.
std::size_t count_peers(const Conf& conf) { return conf.peers.size(); }

// Prefixes that a later section replaced are left out; one listed by two different peers appears
// twice.
std::vector<std::string> every_allowed_ip(const Conf& conf) {
  std::vector<std::string> entries;
  for (const ConfPeer& peer : peers_as_loaded(conf)) {
    entries.insert(entries.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
  }
  return entries;
}

// Line feeds go between the lines only, so the text ends without one unless the last kept line is
// empty.
std::string conf_file_content(const Conf& conf) {
  std::string out;
  for (std::size_t i = 0; i < conf.wg_lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += conf.wg_lines[i];
  }
  return out;
}

// Takes the first peer section in the file as written, without merging. The result is empty when
// there is no peer section.
std::string first_peer_public_key(std::string_view conf_text) {
  const Conf conf = parse_conf(conf_text);
  return conf.peers.empty() ? std::string() : conf.peers.front().public_key;
}

}  // namespace zelto
