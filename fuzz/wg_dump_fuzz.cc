// `wg show IF dump` output as status reads it. Its first line holds the
// interface's private key; the reply must be made of the peer counters only.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "checks.h"
#include "control/status.h"

namespace {

// A field that parse_wg_dump may read as a number: ASCII digits after an
// optional '+'; anything else must give 0.
bool is_number_field(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return false;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view peer_field(std::string_view dump, std::size_t number) {
  const auto lines = zelto::split_lines(dump);
  if (lines.size() < 2) return {};
  std::string_view line = lines[1];
  for (std::size_t i = 1; i < number; ++i) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

void check_counter(std::string_view dump, std::size_t number, std::uint64_t value) {
  const std::string_view field = peer_field(dump, number);
  if (!is_number_field(field)) {
    FUZZ_CHECK(value == 0);
    return;
  }
  std::string_view digits = field.starts_with('+') ? field.substr(1) : field;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const bool fits = digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
  FUZZ_CHECK(fits ? std::to_string(value) == digits : value == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dump = fuzz::bytes_of(data, size);
  const zelto::PeerCounters counters = zelto::parse_wg_dump(dump);
  check_counter(dump, 5, counters.handshake);
  check_counter(dump, 6, counters.rx);
  check_counter(dump, 7, counters.tx);

  // The interface line (private key) has no say in the result.
  const auto lf = dump.find('\n');
  if (lf != std::string_view::npos) {
    const std::string other_first_line = "SECRET\tpub\t51820\toff" + std::string(dump.substr(lf));
    const zelto::PeerCounters again = zelto::parse_wg_dump(other_first_line);
    FUZZ_CHECK(again.handshake == counters.handshake && again.rx == counters.rx && again.tx == counters.tx);
  }

  // The reply is the fixed template around three decimal numbers.
  const std::string reply = zelto::tunnel_up_reply(counters);
  const std::string expected = R"({"up":true,"handshake":)" + std::to_string(counters.handshake) + R"(,"rx":)" +
                               std::to_string(counters.rx) + R"(,"tx":)" + std::to_string(counters.tx) + "}";
  FUZZ_CHECK(reply == expected);
  return 0;
}
