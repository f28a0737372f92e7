#include "control/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/text.h"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;  // the socket carries SO_NOSIGPIPE instead
#endif

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready == -1 && errno == EINTR) continue;  // the deadline is recomputed above
    return ready > 0;
  }
}

// Bounds how long the next read on `fd` may block: the time left until the
// deadline. False when none is left (a zero timeout would mean no bound).
bool bound_next_read(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  timeval limit{};
  limit.tv_sec = static_cast<decltype(limit.tv_sec)>(left.count() / 1000000);
  limit.tv_usec = static_cast<decltype(limit.tv_usec)>(left.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// One request line: up to and including the first LF, or all bytes until the
// client stops sending. Absent when a read fails, the deadline passes first, or
// the body (the line without its LF) is longer than MAX_REQUEST_BYTES.
//
// Reads block, each bounded by a receive timeout of the time left: one read
// (a wake-up and the bytes) is all a client that writes its line at once
// costs, whether or not the line was there when the connection was accepted,
// and a client that trickles bytes is still cut off at the deadline because
// every read after a partial one waits only for what remains.
std::optional<std::string> read_request_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[8192];
  if (!bound_next_read(fd, deadline)) return std::nullopt;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // EAGAIN is the bound running out. An interrupted read is repeated here
    // rather than by retry_eintr, so that its bound is the time left, not the first one.
    if (n == -1 && errno != EINTR) return std::nullopt;
    if (n == 0) return line;
    if (n > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      const std::size_t lf = chunk.find('\n');
      const std::string_view body = chunk.substr(0, lf);
      if (line.size() + body.size() > MAX_REQUEST_BYTES) return std::nullopt;
      line.append(body);
      if (lf != std::string_view::npos) {
        line.push_back('\n');
        return line;
      }
    }
    if (!bound_next_read(fd, deadline)) return std::nullopt;
  }
}

void write_reply(int fd, std::string_view reply, Clock::time_point deadline) {
  std::string wire;
  wire.reserve(reply.size() + 1);
  wire.append(reply).push_back('\n');
  std::string_view rest = wire;
  // A fresh connection has room for a reply, so sending comes first and
  // waiting only when the peer's buffer is full.
  while (!rest.empty()) {
    if (Clock::now() >= deadline) return;
    const ssize_t n = retry_eintr([&] { return ::send(fd, rest.data(), rest.size(), SEND_FLAGS); });
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return;
      continue;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string json_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string error_reply(std::string_view error_text) { return R"({"ok":false,"error":)" + json_str(error_text) + "}"; }

std::optional<std::string_view> command_of(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  return trim(line);
}

std::optional<IncomingRequest> read_request(UniqueFd connection) {
  const auto read_deadline = Clock::now() + std::chrono::seconds(READ_DEADLINE_SECONDS);
  UniqueFd reader(retry_eintr([&] { return ::fcntl(connection.get(), F_DUPFD_CLOEXEC, 3); }));
  if (!reader.valid()) return std::nullopt;
  const std::optional<std::string> line = read_request_line(reader.get(), read_deadline);
  if (!line) return std::nullopt;
  const std::optional<std::string_view> command = command_of(*line);
  if (!command) return std::nullopt;
  return IncomingRequest{std::move(connection), std::move(reader), std::string(*command)};
}

void send_reply(IncomingRequest request, std::string_view reply) {
  write_reply(request.connection.get(), reply, Clock::now() + std::chrono::seconds(WRITE_DEADLINE_SECONDS));
}

}  // namespace zelto
