/*
 * Checks the pauses and the retry decision through tables of inputs and expected results; a
 * failure prints its input.
 */
#include "control/backoff.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using std::chrono::seconds;

TEST(Backoff, a_round_that_ended_early_is_tried_again_after_1_2_4_up_to_60_seconds) {
  // Count 7 is the first to meet the cap, as doubling 32 gives 64. The count of 4000000000 shows
  // that a huge one does not overflow.
  const struct {
    unsigned failed;
    seconds pause;
  } cases[] = {{1, seconds(1)},  {2, seconds(2)},  {3, seconds(4)},  {4, seconds(8)},  {5, seconds(16)},
               {6, seconds(32)}, {7, seconds(60)}, {8, seconds(60)}, {40, seconds(60)}, {4000000000u, seconds(60)}};
  for (const auto& c : cases) EXPECT_EQ(retry_after(c.failed), c.pause) << c.failed;
}

TEST(Backoff, services_left_alone_are_tried_after_3_seconds_then_with_the_backoff) {
  // The back-off's second step, 2 seconds, lies below the floor, so tries 0 and 1 both wait 3; try
  // 2 gets retry_after(3), which is 4.
  const struct {
    unsigned tries;
    seconds pause;
  } cases[] = {{0, seconds(3)}, {1, seconds(3)}, {2, seconds(4)}, {3, seconds(8)}, {6, seconds(60)}, {100, seconds(60)}};
  for (const auto& c : cases) EXPECT_EQ(takeover_retry_after(c.tries), c.pause) << c.tries;
}

TEST(Backoff, only_a_round_cut_short_by_a_tool_or_its_budget_is_tried_again) {
  const struct {
    RoundEnd end;
    bool retried;
  } cases[] = {{RoundEnd::running, false},
               {RoundEnd::budget_spent, true},
               {RoundEnd::query_timed_out, true},
               {RoundEnd::change_waiting, false}};
  for (const auto& c : cases) EXPECT_EQ(retry_round(c.end), c.retried) << static_cast<int>(c.end);
}

}  // namespace
}  // namespace zelto
