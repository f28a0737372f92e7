/*
 * Turns a guarded tunnel into pf rule text, keeps the switch's record as lines, and compares what
 * pfctl reports with what should be in force. The text from anchor_rules is both what gets loaded
 * and what anchor_holds later checks pfctl's listing against, so a change to a rule's wording must
 * still match how pfctl prints it. The record links the steps: its token tells decide_block
 * whether a reference is held, and its flags tell decide_at_start what was left undone. All
 * functions work on their arguments alone and keep no state.
 */
#include "netsettings/kill_switch.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace zelto {
namespace {

// ICMPv6 router and neighbour discovery (133-137) by the names that pfctl
// reads and prints (icmp6_type in pfctl_parser.c).
constexpr std::string_view DISCOVERY_TYPES[] = {"routersol", "routeradv", "neighbrsol", "neighbradv", "redir"};

constexpr std::string_view TOKEN_PREFIX = "token ";
constexpr std::string_view INTERFACE_PREFIX = "interface ";
constexpr std::string_view ENDPOINT_PREFIX = "endpoint ";

// A name that pf reads as one word; anything else is no interface of ours.
bool is_interface_name(std::string_view name) {
  // Up to 15 ASCII letters and digits pass: "utun4" does, "utun 4" does not. Written out as
  // ranges, the test does not depend on the locale.
  return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The token stays text and is never converted to a number, so its length is all that needs a
// bound.
bool is_token(std::string_view text) {
  return !text.empty() && text.size() <= 20 && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

std::optional<PinnedEndpoint> endpoint_line(std::string_view rest) {
  const std::vector<std::string_view> words = split_white_space(rest);
  unsigned long long port = 0;
  // The bound of 65535 is what lets the cast below keep the whole value.
  if (words.size() != 2 || !parse_unsigned(words[1], 65535, port)) return std::nullopt;
  return PinnedEndpoint{std::string(words[0]), static_cast<std::uint16_t>(port)};
}

std::vector<std::string_view> rule_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : split_lines(text)) {
    if (!trim(line).empty()) lines.push_back(trim(line));
  }
  return lines;
}

// pfctl prints a port by its service name where it knows one (print_port in
// pfctl_parser.c: "port = bootpc" for 68), and older ones print the ICMPv6
// type's keyword as "ipv6-icmp-type": those words of ours are not looked for.
bool holds_words(std::string_view ours, std::string_view shown) {
  const std::vector<std::string_view> shown_words = split_white_space(shown);
  const std::set<std::string_view> present(shown_words.begin(), shown_words.end());
  const std::vector<std::string_view> words = split_white_space(ours);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // For "port 68" against "port = bootpc", the word "port" is looked for and the 68 after it is
    // skipped. Words that pfctl adds, such as "=" or "keep state", do no harm, since only our
    // words are looked up in its line.
    const bool port_value = i > 0 && words[i - 1] == "port";
    if (port_value || words[i] == "icmp6-type") continue;
    if (present.count(words[i]) == 0) return false;
  }
  return true;
}

}  // namespace

std::string anchor_rules(const GuardedTunnel& tunnel) {
  std::string rules = "pass quick on lo0 all\n";
  // A name that is not a single plain word gets no rule, so it cannot put further words into the
  // rule text.
  if (is_interface_name(tunnel.interface)) rules += "pass quick on " + tunnel.interface + " all\n";
  for (const PinnedEndpoint& endpoint : tunnel.endpoints) {
    const std::string port = std::to_string(endpoint.port);
    // One rule for each direction, both tied to the peer's address and port; other UDP falls
    // through to the block.
    rules += "pass out quick proto udp from any to " + endpoint.address + " port " + port + "\n";
    rules += "pass in quick proto udp from " + endpoint.address + " port " + port + " to any\n";
  }
  // DHCP clients use port 68 and servers 67, so requests and replies each need a rule. With an
  // interface and one endpoint the whole text has 12 rules: 2 for interfaces, 2 for the endpoint,
  // 2 here, 5 for discovery and the block.
  rules += "pass quick inet proto udp from any port 68 to any port 67\n";
  rules += "pass quick inet proto udp from any port 67 to any port 68\n";
  for (const std::string_view type : DISCOVERY_TYPES) {
    rules += "pass quick inet6 proto ipv6-icmp all icmp6-type " + std::string(type) + "\n";
  }
  rules += "block drop quick all\n";
  return rules;
}

// Empty fields are left out, and parse_kill_switch restores them as defaults. A record that is on
// and blocking with token 42 gives "on", "blocking" and "token 42", each on its own line.
std::string format_kill_switch(const KillSwitchRecord& record) {
  std::string out = record.on ? "on\n" : "off\n";
  if (record.blocking) out += "blocking\n";
  if (record.releasing) out += "releasing\n";
  if (!record.token.empty()) out += std::string(TOKEN_PREFIX) + record.token + "\n";
  if (!record.tunnel.interface.empty()) out += std::string(INTERFACE_PREFIX) + record.tunnel.interface + "\n";
  for (const PinnedEndpoint& endpoint : record.tunnel.endpoints) {
    out += std::string(ENDPOINT_PREFIX) + endpoint.address + " " + std::to_string(endpoint.port) + "\n";
  }
  return out;
}

std::optional<KillSwitchRecord> parse_kill_switch(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  KillSwitchRecord record;
  bool setting = false;
  for (const std::string_view line : split_lines(bytes)) {
    // Whole lines are compared, so "on " with a blank after it is no setting. If both settings
    // occur, the last one counts.
    if (line == "on" || line == "off") {
      record.on = line == "on";
      setting = true;
    } else if (line == "blocking") {
      record.blocking = true;
    } else if (line == "releasing") {
      record.releasing = true;
    } else if (line.starts_with(TOKEN_PREFIX) && is_token(line.substr(TOKEN_PREFIX.size()))) {
      // A malformed token never gets here and leaves the field empty, which makes decide_block ask
      // for a new reference.
      record.token = line.substr(TOKEN_PREFIX.size());
    } else if (line.starts_with(INTERFACE_PREFIX) && is_interface_name(line.substr(INTERFACE_PREFIX.size()))) {
      record.tunnel.interface = line.substr(INTERFACE_PREFIX.size());
    } else if (line.starts_with(ENDPOINT_PREFIX)) {
      if (auto endpoint = endpoint_line(line.substr(ENDPOINT_PREFIX.size()))) record.tunnel.endpoints.push_back(*endpoint);
    }
  }
  if (!setting) return std::nullopt;
  return record;
}

std::optional<std::string> enable_token(std::string_view output) {
  for (const std::string_view line : split_lines(output)) {
    const std::vector<std::string_view> words = split_white_space(line);
    // The colon must stand as a word of its own: "Token : 42" gives "42", while "Token: 42" has
    // only two words and is passed over.
    if (words.size() == 3 && words[0] == "Token" && words[1] == ":" && is_token(words[2])) return std::string(words[2]);
  }
  return std::nullopt;
}

Result<PfRunning> pf_running(std::string_view info) {
  for (const std::string_view line : split_lines(info)) {
    const std::vector<std::string_view> words = split_white_space(line);
    // Words after the second are ignored, so "Status: Enabled for 0 days" reads as enabled.
    if (words.size() < 2 || words[0] != "Status:") continue;
    if (words[1] == "Enabled") return PfRunning::enabled;
    if (words[1] == "Disabled") return PfRunning::disabled;
  }
  return Error{"pfctl -s info: no status line", ErrorKind::unknown};
}

bool anchor_holds(std::string_view expected, std::string_view shown) {
  const std::vector<std::string_view> ours = rule_lines(expected);
  const std::vector<std::string_view> theirs = rule_lines(shown);
  // Equal counts are needed first: the loop walks both lists with one index, and an extra rule in
  // the anchor would otherwise go unnoticed.
  if (ours.size() != theirs.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (!holds_words(ours[i], theirs[i])) return false;
  }
  return true;
}

BlockSteps decide_block(const KillSwitchRecord& record, const PfSeen& seen, std::string_view expected) {
  const bool no_anchor = !seen.rules.ok() && seen.rules.error_kind() == ErrorKind::failed;
  // A refusal to list the rules counts as an empty anchor; other failures stop here, before any
  // step is chosen on a guess.
  if (!seen.running.ok() || (!seen.rules.ok() && !no_anchor)) return {.could_not_tell = true};
  const bool running = seen.running.value() == PfRunning::enabled;
  // no_anchor must be tested first, because there is no rules value to read in that case. A
  // running pf without a token of ours still gets enable, so that we hold a reference of our own.
  return {.load = no_anchor || !anchor_holds(expected, seen.rules.value()), .enable = !running || record.token.empty()};
}

StartBlock decide_at_start(const Result<KillSwitchRecord>& record, const Result<bool>& tunnel_recorded) {
  if (!record.ok()) return StartBlock::could_not_tell;
  const KillSwitchRecord& r = record.value();
  // An unfinished release wins even when the switch is on. With the switch off, either leftover is
  // enough: rules that may be loaded, or a token not yet given back.
  if (r.releasing || (!r.on && (r.blocking || !r.token.empty()))) return StartBlock::release;
  if (!r.on) return StartBlock::nothing;
  // A block recorded as in force is kept up even if no tunnel is recorded.
  if (r.blocking || !tunnel_recorded.ok() || tunnel_recorded.value()) return StartBlock::block;
  return StartBlock::nothing;
}

// While a release is pending the answer is false, so a re-check does not load again the rules that
// are on their way out.
bool guards_now(const KillSwitchRecord& record) { return record.on && record.blocking && !record.releasing; }

}  // namespace zelto
