#include "netsettings/route_plan.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "fixed_texts.h"

namespace zelto {
namespace {

std::size_t byte_count(bool ipv6) { return ipv6 ? 16 : 4; }


// The mask byte at `index` of a prefix `length` bits long.
unsigned char mask_byte(unsigned length, std::size_t index) {
  const std::size_t first_bit = index * 8;
  if (length >= first_bit + 8) return 0xFF;
  if (length <= first_bit) return 0;
  return static_cast<unsigned char>(0xFF << (8 - (length - first_bit)));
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

// The ranges whose routes the host itself needs: loopback, link-local,
// multicast and the unspecified address of both families. A route into the
// tunnel inside one of them would win over the host's own, being at least as
// specific; a wider one leaves them to the host's more specific routes.
const std::vector<RoutedPrefix>& host_ranges() {
  static const std::vector<RoutedPrefix> ranges = [] {
    std::vector<RoutedPrefix> parsed;
    for (const char* text : {"127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "0.0.0.0/32", "::1/128", "fe80::/10",
                             "ff00::/8", "::/128"}) {
      parsed.push_back(*parse_prefix(text));
    }
    return parsed;
  }();
  return ranges;
}

std::optional<RoutedPrefix> host_breaking(const std::vector<RoutedPrefix>& prefixes) {
  for (const RoutedPrefix& prefix : prefixes) {
    for (const RoutedPrefix& range : host_ranges()) {
      if (contains(range, prefix)) return prefix;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<RoutePlan> plan_routes(const std::vector<std::string>& allowed_ips) {
  std::vector<RoutedPrefix> prefixes;
  prefixes.reserve(allowed_ips.size());
  for (const std::string& entry : allowed_ips) {
    const std::optional<RoutedPrefix> prefix = parse_prefix(entry);
    if (!prefix) return Error{std::string(BAD_ALLOWED_IPS_ERROR) + entry};
    prefixes.push_back(*prefix);
  }
  const std::vector<RoutedPrefix> kept = without_nested(std::move(prefixes));
  if (kept.empty() || tiles_family(kept, false) || tiles_family(kept, true)) return full_plan();
  if (kept.size() > MAX_ROUTED_PREFIXES) return Error{std::string(TOO_MANY_ROUTES)};
  if (const std::optional<RoutedPrefix> prefix = host_breaking(kept)) {
    return Error{std::string(HOST_ROUTE_ERROR) + prefix_text(*prefix)};
  }
  return RoutePlan{false, kept};
}

bool covers(const RoutePlan& plan, const IpAddress& address) {
  return std::any_of(plan.prefixes.begin(), plan.prefixes.end(),
                     [&](const RoutedPrefix& prefix) { return contains(prefix, address); });
}

bool covers(const RoutePlan& plan, std::string_view address) {
  const std::optional<IpAddress> parsed = parse_address(address);
  return parsed && covers(plan, *parsed);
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
