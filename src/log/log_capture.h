// For tests: standard error pointed at a pipe while an object lives, so that
// what the log wrote can be read back. The pipe holds 64 KiB; a test that
// logs more without reading sees the rest dropped, as the daemon would.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zelto {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_ = fds[0];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (read_ >= 0) ::close(read_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written since the last call.
  std::string take() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
};

}  // namespace zelto
