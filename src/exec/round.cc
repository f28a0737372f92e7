/*
 * Limits the tool time of a round of commands and lets another thread end it early. A RoundScope
 * sets up a record for its thread; round_allows consults it before a command and round_ran adds
 * the time afterwards, with the rules themselves in allow_command and after_command, which touch
 * no shared state. The StopRequest is what the threads share, and its flag is read and written
 * under its mutex. Without a scope, or after release, the record has no stop and commands keep
 * their own bound.
 */
#include "exec/round.h"

#include <time.h>

#include <algorithm>

#include "base/fd.h"
#include "log/log.h"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's round; only the worker runs rounds, so the threads
// that answer requests never meet one.
struct CurrentRound {
  RoundSeen seen;
  StopRequest* stop = nullptr;  // null: no round
};

thread_local CurrentRound current;

bool stop_asked(StopRequest& stop) {
  const std::lock_guard lock(stop.mutex);
  return stop.asked;
}

// The gate's view now: the stop is read at the boundary itself.
RoundSeen seen_now() {
  // Works on a copy: a stop noticed here is lost again unless the caller stores it, as
  // round_allows and release do.
  RoundSeen seen = current.seen;
  if (current.stop != nullptr && stop_asked(*current.stop)) seen.change_waiting = true;
  return seen;
}

void sleep_for(std::chrono::milliseconds pause) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(pause - seconds);
  // nanosleep writes the unslept rest back into `left`, so a retry after a signal sleeps only what
  // remains. A pause of 1500 ms starts as 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
  (void)retry_eintr([&] { return ::nanosleep(&left, &left); });
}

}  // namespace

Allowance allow_command(bool is_query, std::chrono::seconds own_bound, const RoundSeen& seen) {
  if (seen.change_waiting || seen.ended == RoundEnd::change_waiting) return {false, {}};
  if (!is_query) return {true, own_bound};
  if (seen.ended != RoundEnd::running) return {false, {}};
  // The cast cuts off fractions: after 7.5 s of the 10 s, 2.5 s are left and the query gets at
  // most 2 s. After 9.2 s the result is 0, and an overspent budget gives 0 or less, so both are
  // refused below.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(ROUND_BUDGET - seen.spent);
  if (left < std::chrono::seconds(1)) return {false, {}};
  return {true, std::min(own_bound, left)};
}

RoundSeen after_command(RoundSeen seen, bool is_query, Clock::duration took, bool timed_out) {
  seen.spent += took;
  // The first reason stays, while the time above is still added.
  if (seen.ended != RoundEnd::running) return seen;
  if (is_query && timed_out) {
    seen.ended = RoundEnd::query_timed_out;
  } else if (ROUND_BUDGET - seen.spent < std::chrono::seconds(1)) {
    seen.ended = RoundEnd::budget_spent;
  }
  return seen;
}

void ask_to_stop(StopRequest& stop) {
  {
    const std::lock_guard lock(stop.mutex);
    // Set under the mutex, so that a round_pause between its check of the flag and its sleep
    // cannot miss the notification.
    stop.asked = true;
  }
  stop.changed.notify_all();
}

void clear_stop(StopRequest& stop) {
  const std::lock_guard lock(stop.mutex);
  stop.asked = false;
}

RoundScope::RoundScope(std::string_view name, StopRequest& stop) : name_(name) {
  // Replaces the thread's record without saving it, so scopes must not nest on one thread. The
  // flag is not cleared here: a stop already asked for refuses the first command.
  current = CurrentRound{{}, &stop};
  log_info(name_ + ": started");
}

RoundScope::~RoundScope() {
  release();
  log_info(name_ + ": finished");
}

RoundEnd RoundScope::ended() const {
  if (current.stop == nullptr) return current.seen.ended;
  const RoundSeen seen = seen_now();
  return seen.change_waiting ? RoundEnd::change_waiting : seen.ended;
}

void RoundScope::release() {
  if (current.stop == nullptr) return;
  // Reads the stop one last time and keeps the answer, so that ended() gives the same reason from
  // here on, whatever is asked later.
  current.seen = seen_now();
  if (current.seen.change_waiting) current.seen.ended = RoundEnd::change_waiting;
  current.stop = nullptr;
}

Allowance round_allows(bool is_query, std::chrono::seconds own_bound) {
  if (current.stop == nullptr) return {true, own_bound};
  const RoundSeen seen = seen_now();
  // Kept in the record, so that the round stays ended even if the flag is cleared while it still
  // runs.
  if (seen.change_waiting) current.seen.ended = RoundEnd::change_waiting;
  return allow_command(is_query, own_bound, seen);
}

void round_ran(bool is_query, Clock::duration took, bool timed_out) {
  if (current.stop == nullptr) return;
  current.seen = after_command(current.seen, is_query, took, timed_out);
}

bool round_pause(std::chrono::milliseconds pause) {
  if (current.stop == nullptr) {
    sleep_for(pause);
    return true;
  }
  StopRequest& stop = *current.stop;
  std::unique_lock lock(stop.mutex);
  // wait_for returns the predicate's value: false after a full pause, hence the negation. A stop
  // asked for before the pause ends it at once, and the mutex is free during the wait, so
  // ask_to_stop can get in.
  return !stop.changed.wait_for(lock, pause, [&] { return stop.asked; });
}

std::string_view describe_round_end(RoundEnd end) {
  switch (end) {
    case RoundEnd::running: return "ran whole";
    case RoundEnd::budget_spent: return "its tool time was spent";
    case RoundEnd::query_timed_out: return "a query reached its bound";
    case RoundEnd::change_waiting: return "an up or down arrived";
  }
  return "";
}

}  // namespace zelto
