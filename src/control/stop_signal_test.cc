#include "control/stop_signal.h"

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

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

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(StopSignalHandlers, a_stop_signal_waits_in_the_descriptor_until_read) {
  const Result<int> stop_fd = install_stop_signals();
  ASSERT_TRUE(stop_fd.ok()) << stop_fd.error();
  EXPECT_FALSE(readable(stop_fd.value()));
  EXPECT_EQ(received_stop_signal(stop_fd.value()), 0);

  for (const int signal : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(readable(stop_fd.value()));
    EXPECT_EQ(received_stop_signal(stop_fd.value()), signal);
    EXPECT_FALSE(readable(stop_fd.value()));
  }
}

}  // namespace
}  // namespace zelto
