// "status" answered on a thread of its own, beside whatever the worker does,
// and never from a host half changed: while an "up ", a "down" or a recovery
// runs, the reply is the one for the host before it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/protocol.h"

namespace zelto {

// The record the status thread shares with the loop and the worker.
struct StatusBoard {
  std::mutex mutex;
  std::condition_variable changed;
  // Requests waiting for the status thread, in arrival order.
  std::deque<IncomingRequest> waiting;
  // A change of the host runs; `before` is then the reply for the host as it
  // was, or none when only wg could have told (then the reply waits for the
  // change's end, and is the one for the host after it).
  bool changing = false;
  std::optional<std::string> before;
  // The status thread is asking wg now: a change starts once it is done.
  bool asking = false;
  // The last reply the status thread made, valid while no change has ended
  // since (its `generation` is the current one).
  std::optional<std::string> last;
  unsigned long last_generation = 0;
  unsigned long generation = 0;  // changes ended so far
  bool quit = false;
};

// The thread that answers the requests of `board.waiting`; it ends once
// `quit` is set and no request waits.
std::thread start_status_thread(StatusBoard& board);
// The loop's hand-over of a "status" request.
void post_status(StatusBoard& board, IncomingRequest request);
void quit_status_thread(StatusBoard& board, std::thread& thread);

// Marks the host as changing from here on: waits for a wg query under way,
// then fixes the reply for the host as it is now.
void begin_change(StatusBoard& board);
void end_change(StatusBoard& board);

}  // namespace zelto
