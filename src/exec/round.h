// A round of the daemon's own work (a re-check, a DNS check, the start-up
// check): one budget of tool time for the whole, and a stop that an arriving
// "up " or "down" asks for. The command runner (exec/run.h) asks the round of
// its thread before each command and tells it what each took, so that the
// code that gathers and decides stays as it is: a query that is not run is
// "could not tell", which changes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace zelto {

// The tool time that one round may take in all. A query bound (5 s) fits
// twice: a round that meets one hung tool ends after its first query.
inline constexpr std::chrono::seconds ROUND_BUDGET{10};

// Why a round stopped running commands; `running` while it may go on.
enum class RoundEnd {
  running,
  budget_spent,     // less than a second of ROUND_BUDGET left: no further query
  query_timed_out,  // a query reached its bound: no further query
  change_waiting,   // an "up " or "down" waits: no further command at all
};

// What the round has seen so far.
struct RoundSeen {
  std::chrono::steady_clock::duration spent{};  // tool time of the commands run
  RoundEnd ended = RoundEnd::running;
  bool change_waiting = false;  // asked by the loop since the round started
};

// What the runner does with the next command: run it within `bound`, or
// refuse it (`run` false). A change (a route added or deleted, a service's
// DNS set) that the round has decided on is carried out within its own bound
// while only the budget is gone, so that no change is left half done; a
// waiting "up " or "down" redoes everything, so then nothing runs.
struct Allowance {
  bool run = true;
  std::chrono::seconds bound{0};
};
Allowance allow_command(bool is_query, std::chrono::seconds own_bound, const RoundSeen& seen);

// The round after a command that took `took`; `timed_out` when the command
// reached its bound.
RoundSeen after_command(RoundSeen seen, bool is_query, std::chrono::steady_clock::duration took, bool timed_out);

// Set by the loop when an "up " or "down" arrives; the running round reads
// it at each command boundary and in its pauses. One small locked record.
struct StopRequest {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
};
void ask_to_stop(StopRequest& stop);
void clear_stop(StopRequest& stop);

// The round of the calling thread while it lives: its marks, "NAME: started"
// and "NAME: finished", go to the log at its start and its end, so that the
// commands logged between them are those of the round.
class RoundScope {
 public:
  RoundScope(std::string_view name, StopRequest& stop);
  ~RoundScope();
  RoundScope(const RoundScope&) = delete;
  RoundScope& operator=(const RoundScope&) = delete;

  // How the round ended so far (running when it ran whole).
  RoundEnd ended() const;
  // Ends the gate early: what the round runs from here on (a recovery, which
  // is "down") runs as outside any round.
  void release();

 private:
  std::string name_;
};

// The runner's side, for the calling thread's round; outside a round every
// command runs within its own bound.
Allowance round_allows(bool is_query, std::chrono::seconds own_bound);
void round_ran(bool is_query, std::chrono::steady_clock::duration took, bool timed_out);

// Waits `pause` before a query is asked once more: in a round the wait ends
// early (false) once an "up " or "down" waits; outside one it is a plain
// sleep. True when the whole pause passed.
bool round_pause(std::chrono::milliseconds pause);

// A short text for the log.
std::string_view describe_round_end(RoundEnd end);

}  // namespace zelto
