/*
 * Tests the decision whether the loop pauses before it polls again, from a table of poll results,
 * errno values and listener events.
 */
#include "control/server.h"

#include <poll.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(PollWantsPause, a_failed_poll_or_a_broken_listener_pauses_the_loop) {
  struct Case {
    int polled;
    int err;
    short revents;
    bool pause;
  };
  // In the last row POLLIN stands beside POLLERR: a waiting connection does not cancel the pause.
  const Case cases[] = {
      {1, 0, POLLIN, false}, {0, 0, 0, false},       {-1, EINTR, 0, false},
      {-1, ENOMEM, 0, true}, {-1, EINVAL, 0, true},  {1, 0, POLLERR, true},
      {1, 0, POLLHUP, true}, {1, 0, POLLNVAL, true}, {2, 0, POLLIN | POLLERR, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poll_wants_pause(c.polled, c.err, c.revents), c.pause) << c.polled << " " << c.err << " " << c.revents;
  }
}

}  // namespace
}  // namespace zelto
