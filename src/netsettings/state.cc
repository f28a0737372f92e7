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

// One fixed name: only this single-threaded daemon writes in STATE_DIR, so a
// file already there is what a killed daemon left half-written.
UniqueFd create_temp() {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  UniqueFd fd = open_cloexec(STATE_TEMP_FILE, flags, 0666);
  if (!fd.valid() && errno == EEXIST) {
    ::unlink(STATE_TEMP_FILE);
    fd = open_cloexec(STATE_TEMP_FILE, flags, 0666);
  }
  return fd;
}

// Writing in place would have kept an existing file's mode; keep it here too.
bool keep_existing_mode(int fd) {
  struct stat st {};
  if (::stat(STATE_FILE, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return retry_eintr([&] { return ::fchmod(fd, st.st_mode & 0777); }) == 0;
}

// For a file and for a directory alike: on macOS fsync only reaches the
// drive's cache, so neither the content nor a rename would survive a power cut.
bool sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return true;
#endif
  return retry_eintr([&] { return ::fsync(fd); }) == 0;
}

bool sync_state_dir() {
  const UniqueFd dir = open_cloexec(STATE_DIR, O_RDONLY | O_DIRECTORY);
  return dir.valid() && sync_to_disk(dir.get());
}

}  // namespace

std::string format_state(const SavedState& state) {
  std::string out = state.interface + "\n" + state.endpoint_host + "\n";
  bool first = true;
  const auto add_entries = [&](const DnsBackup& backup, char separator) {
    for (const auto& [service, value] : backup) {
      if (!first) out += "\n";
      first = false;
      out += service + separator + value;
    }
  };
  add_entries(state.dns_backup, '\t');
  add_entries(state.search_backup, SEARCH_SEPARATOR);
  return out;
}

std::optional<SavedState> parse_state(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(bytes);
  if (lines.empty()) return std::nullopt;
  SavedState state;
  state.interface = lines[0];
  if (lines.size() > 1) state.endpoint_host = lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      state.dns_backup[std::string(line.substr(0, tab))] = line.substr(tab + 1);
    } else if (const auto unit = line.find(SEARCH_SEPARATOR); unit != std::string_view::npos) {
      state.search_backup[std::string(line.substr(0, unit))] = line.substr(unit + 1);
    }
  }
  return state;
}

Status save_state(const SavedState& state) {
  UniqueFd fd = create_temp();
  if (!fd.valid()) return Error{os_error(errno)};
  const bool written =
      keep_existing_mode(fd.get()) && write_all(fd.get(), format_state(state)) && sync_to_disk(fd.get());
  const int write_errno = errno;
  fd.reset();
  if (!written || ::rename(STATE_TEMP_FILE, STATE_FILE) != 0) {
    const int err = written ? errno : write_errno;
    ::unlink(STATE_TEMP_FILE);
    return Error{os_error(err)};
  }
  if (!sync_state_dir()) return Error{os_error(errno)};
  return Ok{};
}

std::optional<SavedState> load_state() {
  const Result<std::string> bytes = read_state_dir_file(STATE_FILE);
  if (!bytes.ok()) return std::nullopt;
  return parse_state(bytes.value());
}

}  // namespace zelto
