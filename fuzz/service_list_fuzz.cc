// networksetup answers as the DNS override reads them: the service listing,
// and a -getdnsservers or -getsearchdomains answer read by its form and turned
// into the value saved in STATE_FILE. What set_dns saves must come back
// unchanged from the file and give "down" the right networksetup arguments.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "checks.h"
#include "netsettings/dns.h"
#include "netsettings/routes.h"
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

// An answer read as values holds nothing but them, one a line; one read as
// nothing set is one line. Either is saved as words joined by single blanks,
// or "Empty".
void check_answer(std::string_view answer, zelto::DnsKind kind, const zelto::DnsAnswer& read,
                  const std::string& value) {
  if (!read.ok()) return;
  const auto lines = zelto::split_lines(answer);
  if (read.value().empty()) {
    FUZZ_CHECK(lines.size() == 1 && value == "Empty");
    return;
  }
  FUZZ_CHECK(lines.size() == read.value().size());
  for (const std::string& word : read.value()) {
    FUZZ_CHECK(kind == zelto::DnsKind::servers ? zelto::is_numeric_address(word) : zelto::is_host_name(word));
  }
  // Nothing that could break a STATE_FILE line.
  FUZZ_CHECK(value.find_first_of("\t\n\r") == std::string::npos);
  FUZZ_CHECK(zelto::trim(value) == value && value.find("  ") == std::string::npos);
  FUZZ_CHECK(zelto::split_white_space(value) == zelto::split_white_space(answer));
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
  for (const zelto::DnsKind kind : {zelto::DnsKind::servers, zelto::DnsKind::search_domains}) {
    const zelto::DnsAnswer read = zelto::read_dns_answer(kind, zelto::RunResult(answer));
    const std::string value = read.ok() ? zelto::saved_dns_value(read.value()) : std::string();
    check_answer(answer, kind, read, value);
    if (read.ok()) check_backup(services, value);
  }
  return 0;
}
