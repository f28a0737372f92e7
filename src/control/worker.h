// The tunnel's work off the loop. One worker thread carries out "up ",
// "down" and the rounds of following, one job at a time in the order the
// loop hands them over, and hands each outcome back; the loop keeps the
// socket, the route monitor and the timers, answers "ping" itself and passes
// "status" to the status thread (control/status_board.h), so that no request
// waits on a tool it does not need. A thread rather than children watched by
// the loop: the work keeps its plain gather, decide and do order, with every
// command waited for where it is run.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "control/protocol.h"
#include "control/requests.h"
#include "control/rounds.h"
#include "control/status_board.h"
#include "exec/round.h"

namespace zelto {

// One piece of work: a request that changes the host, or a round.
struct Job {
  std::optional<IncomingRequest> change;  // "up " or "down", replied to by the worker
  std::optional<std::string> recovery;    // the host put back as "down" does, for this reason
  RoundInput round = {};                  // when neither
};

// What the loop learns when a job is done.
struct JobDone {
  bool was_change = false;  // a request's change or a recovery
  Aftermath after = {};     // of a change
  RoundReport report = {};  // of a round
};

// The record the loop and the worker share.
struct Desk {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;      // the loop's, in the order they arrived
  std::deque<JobDone> done;  // the worker's, read by the loop after a byte on `wake`
  bool quit = false;         // the worker ends once `jobs` is empty
};

// The threads beside the loop and what they share with it.
struct Workers {
  Desk desk;
  StopRequest stop;
  StatusBoard board;
  // Written by the worker after each job, polled by the loop.
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread worker;
  std::thread status;
};

// Starts both threads; false (logged) when the wake pipe cannot be made.
bool start_workers(Workers& workers);
// Hands `job` to the worker.
void post_job(Workers& workers, Job job);
// The outcomes ready now (the wake pipe drained).
std::deque<JobDone> take_done(Workers& workers);
// Lets the worker finish what it was given (a round stops at its next
// command) and both threads end.
void stop_workers(Workers& workers);

}  // namespace zelto
