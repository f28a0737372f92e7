// When the loop tries a round of following again: the pure timing decisions,
// table-tested in backoff_test.cc.
#pragma once

#include <chrono>

#include "exec/round.h"

namespace zelto {

// A round that ended before its end (a query reached its bound, or its tool
// time was spent) is tried again after 1, 2, 4 ... seconds, at most a minute.
inline constexpr std::chrono::seconds FIRST_RETRY{1};
inline constexpr std::chrono::seconds MAX_RETRY{60};
// Services whose DNS could not be taken over are tried again this long after
// following starts (or after the re-check that left them), then with the
// back-off, never sooner than this.
inline constexpr std::chrono::seconds TAKEOVER_RETRY_AFTER{3};

// The pause before the next try after `failed` rounds in a row (1 or more)
// ended before their end.
std::chrono::seconds retry_after(unsigned failed);

// The pause before the takeover's try number `tries` (0 for the first).
std::chrono::seconds takeover_retry_after(unsigned tries);

// Whether a round that ended as `end` is tried again on a timer: only one
// that met a tool's bound or spent its budget. One that ran whole is done; one
// stopped by an "up " or "down" is dropped: what follows redoes it.
bool retry_round(RoundEnd end);

}  // namespace zelto
