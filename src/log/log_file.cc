#include "log/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "paths.h"

namespace zelto {
namespace {

struct Rotation {
  bool on = false;                     // standard error was LOG_FILE at start-up; set once
  struct stat writing {};              // the file standard error writes to, while `on`
  std::optional<struct stat> refused;  // the replacement last refused; none after a move
};

Rotation& rotation() {
  static Rotation state;
  return state;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<struct stat> lstat_of(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return st;
}

// Opened through its directory, so that the checks look at what was opened.
// Non-blocking only for the open, so that a FIFO planted there cannot block it.
// `file_st` gets what was opened.
UniqueFd open_log_file_if_roots(struct stat& file_st) {
  const UniqueFd dir = open_cloexec(LOG_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.valid()) return UniqueFd();
  UniqueFd file(retry_eintr([&] {
    return ::openat(dir.get(), LOG_FILE_NAME, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat dir_st {};
  if (!file.valid() || ::fstat(dir.get(), &dir_st) != 0 || ::fstat(file.get(), &file_st) != 0 ||
      !may_log_into(dir_st, file_st)) {
    return UniqueFd();
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags == -1 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return UniqueFd();
  return file;
}

}  // namespace

bool log_file_replaced(const struct stat& writing, const std::optional<struct stat>& named,
                       const std::optional<struct stat>& refused) {
  if (!named || same_file(*named, writing)) return false;
  return !refused || !same_file(*named, *refused);
}

bool may_log_into(const struct stat& directory, const struct stat& file) {
  return S_ISDIR(directory.st_mode) && only_root_can_write(directory) && S_ISREG(file.st_mode) &&
         only_root_can_write(file) && file.st_nlink == 1;
}

void watch_log_rotation() {
  Rotation& state = rotation();
  const std::optional<struct stat> named = lstat_of(LOG_FILE);
  state.on = named && ::fstat(STDERR_FILENO, &state.writing) == 0 && same_file(*named, state.writing);
}

std::optional<LogNote> move_to_new_log_file() {
  Rotation& state = rotation();
  if (!state.on) return std::nullopt;
  const std::optional<struct stat> named = lstat_of(LOG_FILE);
  if (!log_file_replaced(state.writing, named, state.refused)) return std::nullopt;
  struct stat opened {};
  const UniqueFd file = open_log_file_if_roots(opened);
  // dup2 leaves descriptor 2 without close-on-exec: children still share it.
  if (!file.valid() || ::dup2(file.get(), STDERR_FILENO) == -1) {
    state.refused = named;
    return LogNote{LogLevel::warn, std::string(LOG_FILE) +
                                       " was replaced by something that is not root's alone; the log stays in the "
                                       "file it was"};
  }
  state.writing = opened;
  state.refused.reset();
  return LogNote{LogLevel::info, std::string("log file rotated: now writing to the new ") + LOG_FILE};
}

}  // namespace zelto
