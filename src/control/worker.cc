#include "control/worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "log/log.h"

namespace zelto {
namespace {

JobDone carry_out(Workers& workers, Job& job) {
  JobDone done;
  if (job.recovery) {
    done.was_change = true;
    begin_change(workers.board);
    // Marked as a round is, though it runs whole and outside any budget: what
    // the log shows between the marks is the recovery's.
    log_info("recovery: started");
    recover(*job.recovery);
    log_info("recovery: finished");
    end_change(workers.board);
    return done;
  }
  if (!job.change) {
    done.report = run_round(job.round, workers.stop);
    return done;
  }
  done.was_change = true;
  // "status" meanwhile answers for the host before the change.
  begin_change(workers.board);
  const Request request = parse_request(job.change->command);
  const std::string reply = serve_request(request, done.after);
  end_change(workers.board);
  send_reply(std::move(*job.change), reply);
  return done;
}

void wake_loop(Workers& workers) {
  const char byte = 1;
  // A full pipe already wakes the loop.
  (void)retry_eintr([&] { return ::write(workers.wake_write.get(), &byte, 1); });
}

void work(Workers& workers) {
  Desk& desk = workers.desk;
  std::unique_lock lock(desk.mutex);
  for (;;) {
    desk.ready.wait(lock, [&] { return desk.quit || !desk.jobs.empty(); });
    if (desk.jobs.empty()) return;  // quit
    Job job = std::move(desk.jobs.front());
    desk.jobs.pop_front();
    lock.unlock();
    JobDone done = carry_out(workers, job);
    lock.lock();
    desk.done.push_back(std::move(done));
    wake_loop(workers);
  }
}

bool non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

}  // namespace

bool start_workers(Workers& workers) {
  Result<Pipe> pipe = make_pipe();
  if (!pipe.ok() || !non_blocking(pipe.value().read.get()) || !non_blocking(pipe.value().write.get())) {
    log_error("the worker's wake pipe could not be made: " + (pipe.ok() ? os_error(errno) : pipe.error()));
    return false;
  }
  Pipe wake = std::move(pipe).value();
  workers.wake_read = std::move(wake.read);
  workers.wake_write = std::move(wake.write);
  // The stop signals go to the loop alone: its handler swaps the listener
  // that the loop waits on (control/stop_signal.h). The threads inherit the
  // mask in force when they are made.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  workers.worker = std::thread([&workers] { work(workers); });
  workers.status = start_status_thread(workers.board);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

void post_job(Workers& workers, Job job) {
  {
    const std::lock_guard lock(workers.desk.mutex);
    workers.desk.jobs.push_back(std::move(job));
  }
  workers.desk.ready.notify_one();
}

std::deque<JobDone> take_done(Workers& workers) {
  char drained[64];
  while (retry_eintr([&] { return ::read(workers.wake_read.get(), drained, sizeof drained); }) > 0) {
  }
  const std::lock_guard lock(workers.desk.mutex);
  return std::exchange(workers.desk.done, {});
}

void stop_workers(Workers& workers) {
  ask_to_stop(workers.stop);
  {
    const std::lock_guard lock(workers.desk.mutex);
    workers.desk.quit = true;
  }
  workers.desk.ready.notify_one();
  if (workers.worker.joinable()) workers.worker.join();
  quit_status_thread(workers.board, workers.status);
}

}  // namespace zelto
