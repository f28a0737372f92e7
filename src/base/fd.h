// Descriptor ownership and the few system calls every subsystem needs.
// Every descriptor the daemon opens is close-on-exec from birth, so a child
// only ever inherits its three standard streams.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/os_error.h"
#include "result.h"

struct stat;

namespace zelto {

// Owns one descriptor; closes it once, never retrying close (a retried close
// can close a descriptor another call has just been given).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller now closes the descriptor, so the result
  // must be taken (a dropped one leaks it).
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, keeping errno as it was.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The one place that repeats a system call interrupted by a signal.
template <class F>
auto retry_eintr(F call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

bool set_cloexec(int fd);

// Owned by root, not writable by others, and writable by its group only when
// that group is gid 0 (wheel on macOS).
bool only_root_can_write(const struct stat& st);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec.
Result<Pipe> make_pipe();

// open(2) with O_CLOEXEC always added.
UniqueFd open_cloexec(const char* path, int flags, int mode = 0);

// Whole file as bytes; the error is errno_error of the failing call.
Result<std::string> read_file(const std::string& path);

// Everything up to end of file, or the first read that takes the bytes past
// `limit`: a result longer than `limit` means that there was more.
Result<std::string> read_to_end(int fd, std::size_t limit);

// Writes all of `bytes`, continuing partial writes; false on the first error.
bool write_all(int fd, std::string_view bytes);

// Whether a replaced file must survive a power cut: `flushed` syncs the file
// and its directory to the drive (F_FULLFSYNC where there is one).
enum class Durability { flushed, best_effort };

// Replaces `path` whole: `content` goes into a fresh file at `temp` (whatever
// is there first unlinked, a link included; created O_EXCL|O_NOFOLLOW with
// `mode` under the umask, or with the mode of a regular file already at
// `path`), which is then renamed over `path`. A reader sees the old file or
// the new one, never a cut one. The error is errno_error of the step that
// failed; `path` is then as it was, except after a failed flush of the
// directory, when the new file may be in place but is not known to last.
Status replace_file(const char* path, const char* temp, std::string_view content, int mode, Durability durability);

}  // namespace zelto
