#include "control/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/fd.h"

namespace zelto {
namespace {

TEST(StopSignal, the_log_line_names_the_signal) {
  const struct {
    int signal;
    std::string line;
  } cases[] = {
      {SIGTERM, "stopped by signal 15 (SIGTERM)"},
      {SIGINT, "stopped by signal 2 (SIGINT)"},
      {SIGHUP, "stopped by signal 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_stop(c.signal), c.line);
}

// The test process gets its own handlers back, so a later Ctrl-C still ends it.
class StopSignalHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGTERM, nullptr, &old_term_);
    sigaction(SIGINT, nullptr, &old_int_);
  }
  void TearDown() override {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
  }

 private:
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

UniqueFd listening_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool is_null_device(int fd) {
  struct stat seen {};
  struct stat null {};
  return ::fstat(fd, &seen) == 0 && ::stat("/dev/null", &null) == 0 && seen.st_rdev == null.st_rdev &&
         S_ISCHR(seen.st_mode);
}

// An accept that would otherwise block until the next client fails at once,
// and the descriptor stays close-on-exec, so no child inherits it.
TEST_F(StopSignalHandlers, a_stop_is_recorded_and_an_accept_on_the_listener_no_longer_blocks) {
  const std::string path = "/tmp/stop-signal-test-" + std::to_string(::getpid());
  UniqueFd listener = listening_socket(path);
  ASSERT_TRUE(listener.valid()) << os_error(errno);
  const Status installed = install_stop_signals();
  ASSERT_TRUE(installed.ok()) << installed.error();
  stop_wakes(listener.get());
  EXPECT_EQ(received_stop_signal(), 0);

  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(received_stop_signal(), SIGTERM) << "the first stop counts";
  EXPECT_EQ(::accept(listener.get(), nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  EXPECT_TRUE(is_null_device(listener.get()));
  EXPECT_NE(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, 0);
  ::unlink(path.c_str());
}

// The daemon ends the wake-up before it closes the listener: a signal during
// the restore must not replace whatever descriptor has taken that number.
TEST_F(StopSignalHandlers, a_stop_after_the_wake_up_ended_leaves_descriptors_alone) {
  const std::string path = "/tmp/stop-signal-test-" + std::to_string(::getpid());
  UniqueFd listener = listening_socket(path);
  ASSERT_TRUE(listener.valid()) << os_error(errno);
  ASSERT_TRUE(install_stop_signals().ok());
  stop_wakes(listener.get());
  stop_wakes(-1);

  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(received_stop_signal(), SIGTERM);
  EXPECT_FALSE(is_null_device(listener.get()));
  int type = 0;
  socklen_t size = sizeof type;
  EXPECT_EQ(::getsockopt(listener.get(), SOL_SOCKET, SO_TYPE, &type, &size), 0);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace zelto
