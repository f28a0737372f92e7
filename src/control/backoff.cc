/*
 * Computes retry pauses without state; the takeover's pauses build on the round's.
 */
#include "control/backoff.h"

#include <algorithm>

namespace zelto {

std::chrono::seconds retry_after(unsigned failed) {
  std::chrono::seconds pause = FIRST_RETRY;
  // Stopping at the cap keeps the doubling from overflowing: 32 becomes 64, then 60.
  for (unsigned i = 1; i < failed && pause < MAX_RETRY; ++i) pause *= 2;
  return std::min(pause, MAX_RETRY);
}

std::chrono::seconds takeover_retry_after(unsigned tries) {
  if (tries == 0) return TAKEOVER_RETRY_AFTER;
  return std::max(TAKEOVER_RETRY_AFTER, retry_after(tries + 1));
}

bool retry_round(RoundEnd end) { return end == RoundEnd::budget_spent || end == RoundEnd::query_timed_out; }

}  // namespace zelto
