#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto {

Result<std::string> read_to_end(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n == -1) return errno_error(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return bytes;
  }
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool only_root_can_write(const struct stat& st) {
  const bool group_may_write = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
  return st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 && !group_may_write;
}

bool set_cloexec(int fd) {
  const int flags = retry_eintr([&] { return ::fcntl(fd, F_GETFD); });
  if (flags == -1) return false;
  return retry_eintr([&] { return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC); }) != -1;
}

Result<Pipe> make_pipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) == -1) return errno_error(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  // No pipe2 here; the daemon is single-threaded, so nothing can fork between
  // pipe() and the fcntl calls.
  if (::pipe(fds) == -1) return errno_error(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) return errno_error(errno);
  return pipe;
#endif
}

UniqueFd open_cloexec(const char* path, int flags, int mode) {
  return UniqueFd(retry_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd = open_cloexec(path.c_str(), O_RDONLY);
  if (!fd.valid()) return errno_error(errno);
  return read_to_end(fd.get(), std::string().max_size());
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Writing in place would have kept an existing file's mode; keep it here too.
bool keep_existing_mode(int fd, const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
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

bool sync_directory_of(const char* path) {
  std::string dir(path);
  dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  const UniqueFd fd = open_cloexec(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY);
  return fd.valid() && sync_to_disk(fd.get());
}

}  // namespace

Status replace_file(const char* path, const char* temp, std::string_view content, int mode, Durability durability) {
  // Only this single-threaded daemon writes there, so whatever is at the
  // temporary name is what a killed daemon left half-written.
  ::unlink(temp);
  UniqueFd fd = open_cloexec(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd.valid()) return errno_error(errno);
  const bool written = keep_existing_mode(fd.get(), path) && write_all(fd.get(), content) &&
                       (durability == Durability::best_effort || sync_to_disk(fd.get()));
  const int write_errno = errno;
  fd.reset();
  if (!written || ::rename(temp, path) != 0) {
    const int err = written ? errno : write_errno;
    ::unlink(temp);
    return errno_error(err);
  }
  if (durability == Durability::flushed && !sync_directory_of(path)) return errno_error(errno);
  return Ok{};
}

}  // namespace zelto
