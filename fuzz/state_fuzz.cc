// STATE_FILE: reading arbitrary bytes (parse_state), and writing then reading
// back a state built from the input (format_state, parse_state), servers and
// search domains.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "checks.h"
#include "netsettings/state.h"

namespace {

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// A field reads back as written unless it holds an LF, ends in a CR that an
// LF follows in the file (read as a CRLF line end), or is a service name with
// a TAB (the first TAB of an entry line ends the name). A search-domain line
// also needs no TAB at all and no 0x1F in its service name.
bool survives(std::string_view field, bool last_line) {
  return !has(field, '\n') && (last_line || !field.ends_with('\r'));
}

bool round_trips(const zelto::SavedState& state) {
  if (!fuzz::strict_utf8(zelto::format_state(state))) return false;
  // The lists of routes, user routes, old endpoints and unlisted services
  // have round trips of their own in state_test.cc; here they stay empty.
  if (!state.routes.empty() || !state.user_routes.empty() || !state.old_endpoints.empty() ||
      !state.unlisted.empty()) {
    return false;
  }
  if (!survives(state.interface, false)) return false;
  // An endpoint is never empty; one after the first has a line of its own,
  // which must not read as a service's.
  for (std::size_t i = 0; i < state.endpoints.size(); ++i) {
    const std::string& endpoint = state.endpoints[i];
    if (endpoint.empty() || !survives(endpoint, false)) return false;
    if (i > 0 && (has(endpoint, '\t') || has(endpoint, '\x1F'))) return false;
  }
  std::size_t left = state.dns_backup.size() + state.search_backup.size();
  for (const auto& [service, value] : state.dns_backup) {
    --left;
    // The "unfinished" line, when there is one, comes after the last value.
    if (has(service, '\t') || !survives(service, false) || !survives(value, left == 0 && state.finished)) return false;
  }
  for (const auto& [service, value] : state.search_backup) {
    --left;
    if (has(service, '\t') || has(service, '\x1F') || has(value, '\t')) return false;
    if (!survives(service, false) || !survives(value, left == 0)) return false;
  }
  return true;
}

void check_read(std::string_view bytes) {
  const std::optional<zelto::SavedState> state = zelto::parse_state(bytes);
  FUZZ_CHECK(state.has_value() == (!bytes.empty() && fuzz::strict_utf8(bytes)));
  if (!state) return;
  FUZZ_CHECK(!has(state->interface, '\n'));
  for (const std::string& endpoint : state->endpoints) FUZZ_CHECK(!endpoint.empty() && !has(endpoint, '\n'));
  FUZZ_CHECK(bytes.starts_with(state->interface));
  for (const auto& [service, value] : state->dns_backup) {
    FUZZ_CHECK(!has(service, '\t') && !has(service, '\n') && !has(value, '\n'));
  }
  for (const auto& [service, value] : state->search_backup) {
    FUZZ_CHECK(!has(service, '\t') && !has(service, '\x1F') && !has(service, '\n'));
    FUZZ_CHECK(!has(value, '\t') && !has(value, '\n'));
  }
  // What was read, written again, reads back the same.
  if (round_trips(*state)) FUZZ_CHECK(zelto::parse_state(zelto::format_state(*state)) == state);
}

zelto::SavedState state_from(FuzzedDataProvider& input) {
  zelto::SavedState state;
  state.interface = input.ConsumeRandomLengthString(32);
  const auto endpoints = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < endpoints; ++i) state.endpoints.push_back(input.ConsumeRandomLengthString(64));
  const auto entries = input.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < entries; ++i) {
    std::string service = input.ConsumeRandomLengthString(32);
    state.dns_backup[service] = input.ConsumeRandomLengthString(64);
  }
  const auto search_entries = input.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < search_entries; ++i) {
    std::string service = input.ConsumeRandomLengthString(32);
    state.search_backup[service] = input.ConsumeRandomLengthString(64);
  }
  return state;
}

void check_write(const zelto::SavedState& state) {
  const std::string text = zelto::format_state(state);
  const std::string first_endpoint = state.endpoints.empty() ? std::string() : state.endpoints.front();
  FUZZ_CHECK(text.starts_with(state.interface + "\n" + first_endpoint + "\n"));
  if (!round_trips(state)) return;
  FUZZ_CHECK(zelto::parse_state(text) == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_read(fuzz::bytes_of(data, size));
  FuzzedDataProvider input(data, size);
  check_write(state_from(input));
  return 0;
}
