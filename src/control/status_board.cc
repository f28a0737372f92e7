/*
 * One thread answers queued "status" requests in batches, while begin_change and end_change
 * bracket each change of the host. The board's mutex guards the shared fields, and one condition
 * variable serves waiters with different conditions, hence notify_all. The mutex is released while
 * the query runs and replies go out; `asking` then keeps a change from starting in the middle of a
 * query.
 */
#include "control/status_board.h"

#include <utility>

#include "control/requests.h"
#include "control/status.h"
#include "log/log.h"

namespace zelto {
namespace {

// Requests that came together are answered by one wg query: a client that
// sends many at once costs one, not one each.
std::deque<IncomingRequest> take_waiting(StatusBoard& board, std::unique_lock<std::mutex>& lock) {
  board.changed.wait(lock, [&] {
    return (!board.waiting.empty() && (!board.changing || board.before)) || (board.quit && board.waiting.empty());
  });
  return std::exchange(board.waiting, {});
}

std::string reply_now(StatusBoard& board, std::unique_lock<std::mutex>& lock) {
  // `before` has a value here: take_waiting returns requests during a change only if it is set,
  // and the lock has been held since.
  if (board.changing) return *board.before;
  board.asking = true;
  lock.unlock();
  Aftermath unused;
  std::string reply = serve_request(parse_request("status"), unused);
  lock.lock();
  board.asking = false;
  board.last = reply;
  board.last_generation = board.generation;
  board.changed.notify_all();
  return reply;
}

void answer_statuses(StatusBoard& board) {
  std::unique_lock lock(board.mutex);
  for (;;) {
    std::deque<IncomingRequest> requests = take_waiting(board, lock);
    if (requests.empty()) return;  // quit
    const std::string reply = reply_now(board, lock);
    lock.unlock();
    // serve_request counted one of them.
    for (std::size_t i = 1; i < requests.size(); ++i) log_counted("status");
    for (IncomingRequest& request : requests) send_reply(std::move(request), reply);
    lock.lock();
  }
}

}  // namespace

std::thread start_status_thread(StatusBoard& board) {
  return std::thread([&board] { answer_statuses(board); });
}

void post_status(StatusBoard& board, IncomingRequest request) {
  {
    const std::lock_guard lock(board.mutex);
    board.waiting.push_back(std::move(request));
  }
  board.changed.notify_all();
}

void quit_status_thread(StatusBoard& board, std::thread& thread) {
  {
    const std::lock_guard lock(board.mutex);
    board.quit = true;
    // Otherwise requests waiting for a change's end, with no `before`, would keep the thread
    // asleep and the join below would never return.
    board.changing = false;
  }
  board.changed.notify_all();
  if (thread.joinable()) thread.join();
}

void begin_change(StatusBoard& board) {
  std::unique_lock lock(board.mutex);
  board.changed.wait(lock, [&] { return !board.asking; });
  board.changing = true;
  // A reply made at generation 3 serves changes until end_change moves to 4; after that the name
  // file decides, until a new query is made.
  if (board.last && board.last_generation == board.generation) {
    board.before = board.last;
  } else {
    board.before = status_from_name_file();
  }
}

void end_change(StatusBoard& board) {
  {
    const std::lock_guard lock(board.mutex);
    board.changing = false;
    board.before.reset();
    ++board.generation;
  }
  board.changed.notify_all();
}

}  // namespace zelto
