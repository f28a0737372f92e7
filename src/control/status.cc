#include "control/status.h"

#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "exec/run.h"
#include "netsettings/state_dir.h"
#include "paths.h"

namespace zelto {
namespace {

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// A field that is missing or not a whole decimal number counts as 0.
std::uint64_t field_number(const std::vector<std::string_view>& fields, std::size_t number) {
  unsigned long long value = 0;
  if (number > fields.size() || !parse_unsigned(fields[number - 1], UINT64_MAX, value)) return 0;
  return value;
}

}  // namespace

PeerCounters parse_wg_dump(std::string_view dump) {
  const std::vector<std::string_view> lines = split_lines(dump);
  const std::vector<std::string_view> fields = split_tabs(lines.size() >= 2 ? lines[1] : "");
  return {field_number(fields, 5), field_number(fields, 6), field_number(fields, 7)};
}

std::string tunnel_up_reply(const PeerCounters& counters) {
  return R"({"up":true,"handshake":)" + std::to_string(counters.handshake) + R"(,"rx":)" + std::to_string(counters.rx) +
         R"(,"tx":)" + std::to_string(counters.tx) + "}";
}

std::string status() {
  const Result<std::string> name_file = read_state_dir_text(TUN_NAME_FILE);
  if (!name_file.ok()) return std::string(TUNNEL_DOWN_REPLY);
  const std::string_view name = trim(name_file.value());
  if (name.empty()) return std::string(TUNNEL_DOWN_REPLY);
  const RunResult dump = run_query(tool("wg"), {"show", std::string(name), "dump"});
  if (!dump.ok()) return std::string(TUNNEL_DOWN_REPLY);
  return tunnel_up_reply(parse_wg_dump(dump.value()));
}

}  // namespace zelto
