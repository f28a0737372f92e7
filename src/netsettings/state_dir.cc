#include "netsettings/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/text.h"
#include "paths.h"

namespace zelto {
namespace {

// What read_state_dir_file refuses to read, which it counts as nothing there.
bool holds_nothing_of_ours(int err) { return err == ENOENT || err == ELOOP || err == EINVAL || err == EFBIG; }

Error state_dir_read_error(int err) {
  Error error = errno_error(err);
  if (holds_nothing_of_ours(err)) error.kind = ErrorKind::absent;
  return error;
}

// Creates `path` and every missing parent with mode 0755, never wider for a
// moment; a directory already there is fine.
Status create_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return Ok{};
  int err = errno;
  const auto slash = path.rfind('/');
  if (err == ENOENT && slash != std::string::npos && slash > 0) {
    Status parent = create_dirs(path.substr(0, slash));
    if (!parent.ok()) return parent;
    if (::mkdir(path.c_str(), 0755) == 0) return Ok{};
    err = errno;
  }
  if (err == EEXIST) return Ok{};
  return errno_error(err);
}

}  // namespace

Result<std::string> read_state_dir_file(const char* path) {
  UniqueFd fd = open_cloexec(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) return state_dir_read_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return state_dir_read_error(errno);
  if (!S_ISREG(st.st_mode)) return state_dir_read_error(EINVAL);
  Result<std::string> bytes = read_to_end(fd.get(), STATE_DIR_FILE_LIMIT);
  if (bytes.ok() && bytes.value().size() > STATE_DIR_FILE_LIMIT) return state_dir_read_error(EFBIG);
  return bytes;
}

Result<std::string> read_state_dir_text(const char* path) {
  Result<std::string> bytes = read_state_dir_file(path);
  if (bytes.ok() && !is_valid_utf8(bytes.value())) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

Status check_state_dir() {
  struct stat st {};
  if (::lstat(STATE_DIR, &st) != 0) return errno_error(errno);
  if (S_ISLNK(st.st_mode)) return errno_error(ELOOP);
  if (!S_ISDIR(st.st_mode)) return errno_error(EEXIST);
  if (st.st_uid != 0) return errno_error(EPERM);
  return Ok{};
}

// A link could lead anywhere, and a user's directory lets that user swap the
// files under root.
Status prepare_state_dir() {
  if (Status made = create_dirs(STATE_DIR); !made.ok()) return made;
  if (Status roots = check_state_dir(); !roots.ok()) return roots;
  (void)retry_eintr([] { return ::chmod(STATE_DIR, 0755); });
  return Ok{};
}

}  // namespace zelto
