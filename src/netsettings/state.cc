#include "netsettings/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exec/fd.h"
#include "paths.h"

namespace zelto {
namespace {

// ASCII unit separator: no TAB, so the previous version skips these lines.
constexpr char SEARCH_SEPARATOR = '\x1F';
constexpr char UNFINISHED_LINE[] = "unfinished";
// Never a service's line: those hold a TAB or a 0x1F.
constexpr std::string_view ENDPOINT_PREFIX = "endpoint ";

}  // namespace

std::string format_state(const SavedState& state) {
  std::vector<std::string> lines;
  for (std::size_t i = 1; i < state.endpoints.size(); ++i)
    lines.push_back(std::string(ENDPOINT_PREFIX) + state.endpoints[i]);
  for (const auto& [service, value] : state.dns_backup) lines.push_back(service + '\t' + value);
  for (const auto& [service, value] : state.search_backup) lines.push_back(service + SEARCH_SEPARATOR + value);
  if (!state.finished) lines.emplace_back(UNFINISHED_LINE);
  std::string out = state.interface + "\n" + (state.endpoints.empty() ? std::string() : state.endpoints.front()) + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

std::optional<SavedState> parse_state(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(bytes);
  if (lines.empty()) return std::nullopt;
  SavedState state;
  state.interface = lines[0];
  if (lines.size() > 1 && !lines[1].empty()) state.endpoints.emplace_back(lines[1]);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      state.dns_backup[std::string(line.substr(0, tab))] = line.substr(tab + 1);
    } else if (const auto unit = line.find(SEARCH_SEPARATOR); unit != std::string_view::npos) {
      state.search_backup[std::string(line.substr(0, unit))] = line.substr(unit + 1);
    } else if (line == UNFINISHED_LINE) {
      state.finished = false;
    } else if (line.starts_with(ENDPOINT_PREFIX) && line.size() > ENDPOINT_PREFIX.size()) {
      state.endpoints.emplace_back(line.substr(ENDPOINT_PREFIX.size()));
    }
  }
  return state;
}

Status save_state(const SavedState& state) {
  return replace_file(STATE_FILE, STATE_TEMP_FILE, format_state(state), 0666, Durability::flushed);
}

std::optional<SavedState> load_state() {
  const Result<std::string> bytes = read_state_dir_file(STATE_FILE);
  if (!bytes.ok()) return std::nullopt;
  return parse_state(bytes.value());
}

Result<std::optional<SavedState>> read_state() {
  const Result<std::string> bytes = read_state_dir_file(STATE_FILE);
  if (bytes.ok()) return parse_state(bytes.value());
  if (holds_nothing_of_ours(bytes.error())) return std::optional<SavedState>();
  return Error{bytes.error()};
}

Status check_state_dir() {
  struct stat st {};
  if (::lstat(STATE_DIR, &st) != 0) return Error{os_error(errno)};
  if (S_ISLNK(st.st_mode)) return Error{os_error(ELOOP)};
  if (!S_ISDIR(st.st_mode)) return Error{os_error(EEXIST)};
  if (st.st_uid != 0) return Error{os_error(EPERM)};
  return Ok{};
}

}  // namespace zelto
