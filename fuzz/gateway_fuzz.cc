// `route -n get [-inet6] default` output as the routes code reads it, for both
// address families. The gateway becomes an argument of "/sbin/route add".
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "checks.h"
#include "netsettings/routes.h"

namespace {

// The value of the first line that starts, after white space, with "gateway:".
std::optional<std::string_view> first_gateway_value(std::string_view output) {
  for (std::string_view line : zelto::split_lines(output)) {
    const std::string_view rest = zelto::trim_start(line);
    if (rest.starts_with("gateway:")) return rest.substr(8);
  }
  return std::nullopt;
}

void check(std::string_view output, bool ipv6) {
  const std::optional<std::string> gateway = zelto::parse_gateway(output, ipv6);
  const std::optional<std::string_view> value = first_gateway_value(output);
  if (!value) {
    FUZZ_CHECK(!gateway);
    return;
  }
  std::string_view expected = *value;
  if (!ipv6) expected = expected.substr(0, expected.find(':'));
  expected = zelto::trim(expected);
  FUZZ_CHECK(expected.empty() ? !gateway : gateway == expected);
  if (!gateway) return;
  FUZZ_CHECK(gateway->find('\n') == std::string::npos);
  FUZZ_CHECK(ipv6 || gateway->find(':') == std::string::npos);
  FUZZ_CHECK(zelto::trim(*gateway) == *gateway);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // run() hands callers text: ill-formed bytes have become U+FFFD already.
  const std::string output = zelto::to_text_lossy(fuzz::bytes_of(data, size));
  check(output, false);
  check(output, true);
  return 0;
}
