/*
 * Turns a SavedState into lines of text and back, and keeps them in STATE_FILE. The first two
 * lines are found by their place, the interface and the first endpoint; the later ones are known
 * by a separator or a prefix. format_state and parse_state must therefore change together, and a
 * later line that parse_state does not know is passed over. save_state and read_state join the two
 * to the file.
 */
#include "netsettings/state.h"

#include <optional>

#include "base/fd.h"
#include "base/text.h"
#include "netsettings/state_dir.h"
#include "paths.h"

namespace zelto {
namespace {

// ASCII unit separator: no TAB, so the previous version skips these lines.
constexpr char SEARCH_SEPARATOR = '\x1F';
// Compared as a whole line. When it is absent, parse_state leaves `finished` at its default.
constexpr char UNFINISHED_LINE[] = "unfinished";
// Never a service's line: those hold a TAB or a 0x1F.
constexpr std::string_view ENDPOINT_PREFIX = "endpoint ";
// No prefix is the beginning of another ("user-route " does not start with "route "), so
// parse_state may test them in any order. A new prefix must keep to this.
constexpr std::string_view ROUTE_PREFIX = "route ";
constexpr std::string_view USER_ROUTE_PREFIX = "user-route ";
constexpr std::string_view UNLISTED_PREFIX = "unlisted ";
constexpr std::string_view OLD_ENDPOINT_PREFIX = "old-endpoint ";

// The value of a "PREFIX value" line with a non-empty value.
std::optional<std::string_view> value_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || line.size() == prefix.size()) return std::nullopt;
  return line.substr(prefix.size());
}

void add_lines(std::vector<std::string>& lines, std::string_view prefix, const std::vector<std::string>& values) {
  for (const std::string& value : values) lines.push_back(std::string(prefix) + value);
}

}  // namespace

std::string format_state(const SavedState& state) {
  std::vector<std::string> lines;
  // Starts at 1 because the first endpoint has the second line of the file to itself.
  for (std::size_t i = 1; i < state.endpoints.size(); ++i)
    lines.push_back(std::string(ENDPOINT_PREFIX) + state.endpoints[i]);
  for (const auto& [service, value] : state.dns_backup) lines.push_back(service + '\t' + value);
  for (const auto& [service, value] : state.search_backup) lines.push_back(service + SEARCH_SEPARATOR + value);
  add_lines(lines, ROUTE_PREFIX, state.routes);
  add_lines(lines, USER_ROUTE_PREFIX, state.user_routes);
  add_lines(lines, OLD_ENDPOINT_PREFIX, state.old_endpoints);
  add_lines(lines, UNLISTED_PREFIX, state.unlisted);
  if (!state.finished) lines.emplace_back(UNFINISHED_LINE);
  // With no endpoint the second line is still written, empty. Without it the next line would move
  // up and be read as an endpoint.
  std::string out = state.interface + "\n" + (state.endpoints.empty() ? std::string() : state.endpoints.front()) + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

std::optional<SavedState> parse_state(std::string_view bytes) {
  // Bytes that are not UTF-8 give no state at all, not a part of one.
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(bytes);
  if (lines.empty()) return std::nullopt;
  SavedState state;
  state.interface = lines[0];
  if (lines.size() > 1 && !lines[1].empty()) state.endpoints.emplace_back(lines[1]);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The separators are looked for before the prefixes, so a service whose name begins with
    // "route " is still read as a service.
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      // Split at the first TAB, so the value may hold more of them. If a service appears twice,
      // the later line wins.
      state.dns_backup[std::string(line.substr(0, tab))] = line.substr(tab + 1);
    } else if (const auto unit = line.find(SEARCH_SEPARATOR); unit != std::string_view::npos) {
      state.search_backup[std::string(line.substr(0, unit))] = line.substr(unit + 1);
    } else if (line == UNFINISHED_LINE) {
      state.finished = false;
    } else if (const auto endpoint = value_after(line, ENDPOINT_PREFIX)) {
      state.endpoints.emplace_back(*endpoint);
    } else if (const auto route = value_after(line, ROUTE_PREFIX)) {
      state.routes.emplace_back(*route);
    } else if (const auto user_route = value_after(line, USER_ROUTE_PREFIX)) {
      state.user_routes.emplace_back(*user_route);
    } else if (const auto old_endpoint = value_after(line, OLD_ENDPOINT_PREFIX)) {
      state.old_endpoints.emplace_back(*old_endpoint);
    } else if (const auto unlisted = value_after(line, UNLISTED_PREFIX)) {
      state.unlisted.emplace_back(*unlisted);
    }
  }
  return state;
}

Status save_state(const SavedState& state) {
  return replace_file(STATE_FILE, STATE_TEMP_FILE, format_state(state), 0666, Durability::flushed);
}

Result<std::optional<SavedState>> read_state() {
  const Result<std::string> bytes = read_state_dir_file(STATE_FILE);
  // A file that was read but does not parse gives an empty optional, the same answer as an absent
  // file; only a failed read is an error.
  if (bytes.ok()) return parse_state(bytes.value());
  if (bytes.error_kind() == ErrorKind::absent) return std::optional<SavedState>();
  return bytes.failure();
}

}  // namespace zelto
