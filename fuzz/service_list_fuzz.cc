// networksetup answers as the DNS override reads them: the service listing,
// and a -getdnsservers answer turned into the value saved in STATE_FILE. What
// set_dns saves must come back unchanged from the file and give "down" the
// right networksetup arguments.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "netsettings/dns.h"
#include "netsettings/state.h"
#include "paths.h"

namespace {

void check_services(std::string_view listing, const std::vector<std::string>& services) {
  const auto lines = zelto::split_lines(listing);
  // The first line is the legend and never names a service.
  FUZZ_CHECK(services.size() + 1 <= std::max<std::size_t>(lines.size(), 1));
  for (const std::string& name : services) {
    FUZZ_CHECK(!name.empty() && zelto::trim(name) == name);
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    FUZZ_CHECK(listing.find(name) != std::string_view::npos);
  }
}

void check_saved_value(std::string_view answer, const std::string& value) {
  if (value == "Empty") return;
  // Words joined by single blanks: nothing that could break a STATE_FILE line.
  FUZZ_CHECK(value.find_first_of("\t\n\r") == std::string::npos);
  FUZZ_CHECK(zelto::trim(value) == value && value.find("  ") == std::string::npos);
  const auto words = zelto::split_white_space(answer);
  const auto saved = zelto::split_white_space(value);
  FUZZ_CHECK(words == saved);
}

// What set_dns would record for these services survives the file exactly:
// the names it cannot store are the ones it leaves alone.
void check_backup(const std::vector<std::string>& services, const std::string& value) {
  zelto::SavedState state{"utun4", {"203.0.113.7"}, {}};
  for (const std::string& name : zelto::services_to_change(services, {})) {
    FUZZ_CHECK(zelto::storable_service_name(name));
    state.dns_backup[name] = value;
  }
  const std::optional<zelto::SavedState> back = zelto::parse_state(zelto::format_state(state));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->dns_backup == state.dns_backup);

  for (const auto& [name, saved] : state.dns_backup) {
    const std::vector<std::string> args = zelto::restore_dns_args(name, saved);
    FUZZ_CHECK(args.size() >= 3 && args[0] == "-setdnsservers" && args[1] == name);
    // A word networksetup would read as an option is never passed on.
    std::vector<std::string_view> words;
    for (std::string_view word : zelto::split_white_space(saved)) {
      if (!word.starts_with('-')) words.push_back(word);
    }
    if (words.empty()) {
      FUZZ_CHECK(args.size() == 3 && args[2] == "Empty");
    } else {
      FUZZ_CHECK(std::vector<std::string_view>(args.begin() + 2, args.end()) == words);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string listing = zelto::to_text_lossy(input.ConsumeRandomLengthString(4096));
  const std::string answer = zelto::to_text_lossy(input.ConsumeRemainingBytesAsString());
  const std::vector<std::string> services = zelto::parse_service_list(listing);
  check_services(listing, services);
  const std::string value = zelto::saved_dns_value(answer);
  check_saved_value(answer, value);
  check_backup(services, value);
  return 0;
}
