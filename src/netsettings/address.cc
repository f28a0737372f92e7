/*
 * Reads numeric addresses and prefixes into 16-byte arrays, compares them under a mask and writes
 * them back as text. Both parsers go through parse_bare, which picks the family by a colon and
 * leaves the syntax to inet_pton; scope and length are handled around it. An IPv4 value leaves the
 * last 12 bytes zero, so that comparing whole arrays stays meaningful.
 */
#include "netsettings/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace zelto {
namespace {

std::size_t byte_count(bool ipv6) { return ipv6 ? 16 : 4; }
unsigned bit_count(bool ipv6) { return ipv6 ? 128 : 32; }

// The mask byte at `index` of a prefix `length` bits long.
unsigned char mask_byte(unsigned length, std::size_t index) {
  // For a length of 20, bytes 0 and 1 give 0xFF, byte 2 keeps 20 - 16 = 4 bits and gives 0xF0, and
  // byte 3 gives 0.
  const std::size_t first_bit = index * 8;
  if (length >= first_bit + 8) return 0xFF;
  if (length <= first_bit) return 0;
  return static_cast<unsigned char>(0xFF << (8 - (length - first_bit)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// wg reads the length with strtoul after checking its first character is a
// digit; strtoul would take a sign or blanks, the check before it does not.
std::optional<unsigned> parse_length(std::string_view text, unsigned max) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never grows past max * 10 + 9 and a long run of digits
    // cannot overflow it.
    if (value > max) return std::nullopt;
  }
  return value;
}

// The bytes of an address without scope.
std::optional<IpAddress> parse_bare(std::string_view text) {
  // inet_pton stops at the first NUL, so without this check a text would pass on the part before
  // it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  IpAddress parsed;
  parsed.ipv6 = text.find(':') != std::string_view::npos;
  const std::string copy(text);
  if (::inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, copy.c_str(), parsed.bytes.data()) != 1) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
  const std::size_t percent = text.find('%');
  std::optional<IpAddress> parsed = parse_bare(text.substr(0, percent));
  if (!parsed || percent == std::string_view::npos) return parsed;
  const std::string_view scope = text.substr(percent + 1);
  // A second "%" falls into the scope and is refused here, since it is neither a letter nor a
  // digit.
  if (!parsed->ipv6 || scope.empty() || !std::all_of(scope.begin(), scope.end(), is_alnum)) return std::nullopt;
  parsed->scope = std::string(scope);
  return parsed;
}

bool is_numeric_address(std::string_view text) { return parse_address(text).has_value(); }

bool is_endpoint_host_name(std::string_view endpoint_host) { return !is_numeric_address(endpoint_host); }

std::optional<IpPrefix> parse_prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> address = parse_bare(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpPrefix prefix = host_prefix(*address);
  if (slash != std::string_view::npos) {
    // Everything after the first slash must be digits, so "24/8" is refused as a length.
    const std::optional<unsigned> length = parse_length(text.substr(slash + 1), bit_count(prefix.ipv6));
    if (!length) return std::nullopt;
    prefix.length = *length;
  }
  for (std::size_t i = 0; i < byte_count(prefix.ipv6); ++i) prefix.network[i] &= mask_byte(prefix.length, i);
  return prefix;
}

IpPrefix host_prefix(const IpAddress& address) { return {address.ipv6, address.bytes, bit_count(address.ipv6)}; }

bool contains(const IpPrefix& outer, const IpPrefix& inner) {
  if (outer.ipv6 != inner.ipv6 || outer.length > inner.length) return false;
  for (std::size_t i = 0; i < byte_count(outer.ipv6); ++i) {
    // Only the inner side is masked: an outer network with host bits still set would not match
    // even itself.
    if ((inner.network[i] & mask_byte(outer.length, i)) != outer.network[i]) return false;
  }
  return true;
}

bool contains(const IpPrefix& prefix, const IpAddress& address) { return contains(prefix, host_prefix(address)); }

std::string address_text(const IpAddress& address) {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its NUL; the scope is
  // added outside this buffer.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return address.scope.empty() ? std::string(text) : std::string(text) + "%" + address.scope;
}

std::string prefix_text(const IpPrefix& prefix) {
  return address_text({prefix.ipv6, prefix.network, {}}) + "/" + std::to_string(prefix.length);
}

bool is_special_address(const IpAddress& a) {
  const auto begin = a.bytes.begin();
  const auto end = begin + static_cast<long>(byte_count(a.ipv6));
  const auto all = [&](unsigned char value) { return std::all_of(begin, end, [&](unsigned char b) { return b == value; }); };
  // The mask takes 224 to 239 (0xE0 to 0xEF) as multicast; `all` looks at the first 4 bytes only
  // for IPv4.
  if (!a.ipv6) return a.bytes[0] == 127 || (a.bytes[0] & 0xF0) == 0xE0 || all(0) || all(0xFF);
  const bool below_last_zero = std::all_of(begin, begin + 15, [](unsigned char b) { return b == 0; });
  const bool loopback = below_last_zero && a.bytes[15] == 1;
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const bool mapped = std::equal(std::begin(MAPPED), std::end(MAPPED), begin);
  return loopback || mapped || a.bytes[0] == 0xFF || all(0);
}

}  // namespace zelto
