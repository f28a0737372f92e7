#include "netsettings/route_plan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "fixed_texts.h"

namespace zelto {
namespace {

std::size_t byte_count(bool ipv6) { return ipv6 ? 16 : 4; }
unsigned bit_count(bool ipv6) { return ipv6 ? 128 : 32; }

// The mask byte at `index` of a prefix `length` bits long.
unsigned char mask_byte(unsigned length, std::size_t index) {
  const std::size_t first_bit = index * 8;
  if (length >= first_bit + 8) return 0xFF;
  if (length <= first_bit) return 0;
  return static_cast<unsigned char>(0xFF << (8 - (length - first_bit)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// wg reads the length with strtoul after checking its first character: digits
// only, leading zeros allowed, no sign.
std::optional<unsigned> parse_length(std::string_view text, unsigned max) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// An address with a colon is IPv6, as wg decides it; no "%scope" here.
std::optional<RoutedPrefix> parse_address(const std::string& text) {
  RoutedPrefix parsed;
  parsed.ipv6 = text.find(':') != std::string::npos;
  if (::inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, text.c_str(), parsed.network.data()) != 1) return std::nullopt;
  parsed.length = bit_count(parsed.ipv6);
  return parsed;
}

void clear_host_bits(RoutedPrefix& prefix) {
  for (std::size_t i = 0; i < byte_count(prefix.ipv6); ++i) prefix.network[i] &= mask_byte(prefix.length, i);
}

// "ADDRESS" (a host prefix) or "ADDRESS/LENGTH", as wg accepts them.
std::optional<RoutedPrefix> parse_allowed_ip(std::string_view entry) {
  if (entry.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t slash = entry.find('/');
  std::optional<RoutedPrefix> prefix = parse_address(std::string(entry.substr(0, slash)));
  if (!prefix) return std::nullopt;
  if (slash != std::string_view::npos) {
    const std::optional<unsigned> length = parse_length(entry.substr(slash + 1), bit_count(prefix->ipv6));
    if (!length) return std::nullopt;
    prefix->length = *length;
  }
  clear_host_bits(*prefix);
  return prefix;
}

bool contains(const RoutedPrefix& outer, const RoutedPrefix& inner) {
  if (outer.ipv6 != inner.ipv6 || outer.length > inner.length) return false;
  for (std::size_t i = 0; i < byte_count(outer.ipv6); ++i) {
    if ((inner.network[i] & mask_byte(outer.length, i)) != outer.network[i]) return false;
  }
  return true;
}

// IPv4 first; within a family by address, a wider prefix before the
// narrower ones that start where it starts.
bool comes_before(const RoutedPrefix& a, const RoutedPrefix& b) {
  if (a.ipv6 != b.ipv6) return !a.ipv6;
  if (a.network != b.network) return a.network < b.network;
  return a.length < b.length;
}

// In that order a prefix inside a kept one is inside the last kept one of
// its family: kept prefixes never overlap, and it starts at or after it.
std::vector<RoutedPrefix> without_nested(std::vector<RoutedPrefix> prefixes) {
  std::sort(prefixes.begin(), prefixes.end(), comes_before);
  std::vector<RoutedPrefix> kept;
  for (const RoutedPrefix& prefix : prefixes) {
    if (!kept.empty() && contains(kept.back(), prefix)) continue;
    kept.push_back(prefix);
  }
  return kept;
}

// Adds one to a big-endian number of `size` bytes; false when it wraps to zero.
bool increment(std::array<unsigned char, 16>& number, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) {
    if (++number[i] != 0) return true;
  }
  return false;
}

// True when the sorted, non-overlapping `prefixes` of one family leave no
// address of it out: each begins right after the one before it ends, the
// first at zero and the last at the family's end.
bool tiles_family(const std::vector<RoutedPrefix>& prefixes, bool ipv6) {
  std::array<unsigned char, 16> next{};
  bool reached_end = false;
  for (const RoutedPrefix& prefix : prefixes) {
    if (prefix.ipv6 != ipv6) continue;
    if (reached_end || prefix.network != next) return false;
    for (std::size_t i = 0; i < byte_count(ipv6); ++i)
      next[i] = static_cast<unsigned char>(prefix.network[i] | ~mask_byte(prefix.length, i));
    reached_end = !increment(next, byte_count(ipv6));
  }
  return reached_end;
}

RoutedPrefix half(bool ipv6, unsigned char first_byte) {
  RoutedPrefix prefix{ipv6, {}, 1};
  prefix.network[0] = first_byte;
  return prefix;
}

RoutePlan full_plan() { return {true, {half(false, 0), half(false, 0x80), half(true, 0), half(true, 0x80)}}; }

}  // namespace

std::string prefix_text(const RoutedPrefix& prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(prefix.ipv6 ? AF_INET6 : AF_INET, prefix.network.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix.length);
}

Result<RoutePlan> plan_routes(const std::vector<std::string>& allowed_ips) {
  std::vector<RoutedPrefix> prefixes;
  prefixes.reserve(allowed_ips.size());
  for (const std::string& entry : allowed_ips) {
    const std::optional<RoutedPrefix> prefix = parse_allowed_ip(entry);
    if (!prefix) return Error{std::string(BAD_ALLOWED_IPS_ERROR) + entry};
    prefixes.push_back(*prefix);
  }
  const std::vector<RoutedPrefix> kept = without_nested(std::move(prefixes));
  if (kept.empty() || tiles_family(kept, false) || tiles_family(kept, true)) return full_plan();
  if (kept.size() > MAX_ROUTED_PREFIXES) return Error{std::string(TOO_MANY_ROUTES)};
  return RoutePlan{false, kept};
}

bool covers(const RoutePlan& plan, std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return false;
  const std::optional<RoutedPrefix> host = parse_address(std::string(address.substr(0, address.find('%'))));
  if (!host) return false;
  return std::any_of(plan.prefixes.begin(), plan.prefixes.end(),
                     [&](const RoutedPrefix& prefix) { return contains(prefix, *host); });
}

std::vector<std::string> covered(const RoutePlan& plan, const std::vector<std::string>& addresses) {
  std::vector<std::string> inside;
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(inside),
               [&](const std::string& address) { return covers(plan, address); });
  return inside;
}

std::vector<std::vector<std::string>> route_commands(const RoutePlan& plan, const std::string& interface) {
  std::vector<std::vector<std::string>> commands;
  for (const RoutedPrefix& prefix : plan.prefixes) {
    std::vector<std::string> args{"-nq", "add"};
    // The halves of IPv6 have always gone without "-net"; a full tunnel's
    // commands stay exactly what they were.
    if (prefix.ipv6) args.emplace_back("-inet6");
    if (!prefix.ipv6 || !plan.full) args.emplace_back("-net");
    args.insert(args.end(), {prefix_text(prefix), "-interface", interface});
    commands.push_back(std::move(args));
  }
  return commands;
}

}  // namespace zelto
