/*
 * Runs real /bin/sh children through Child and checks what arrives over the pipe, what the kernel
 * says of the processes afterwards and what the log holds. start_sh gives a running child or fails
 * the test, and read_until polls and reads as a loop would, so the tests wait on output instead of
 * guessing how long a shell needs. A test that leaves its child running relies on the destructor
 * to kill and reap it.
 */
#include "exec/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/fd.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;

Child start_sh(const std::string& script) {
  // The script is a single argument, so the shell alone parses it and nothing has to be quoted on
  // the way.
  Result<Child> child = Child::start("/bin/sh", {"-c", script});
  // An ASSERT cannot be used in a function that returns a value; gtest reports the exception as a
  // failure of the calling test.
  if (!child.ok()) throw std::runtime_error(child.error());
  return std::move(child).value();
}

// Reads until `done` holds of what arrived or the output ends; gives up after 10 s.
template <class Done>
std::string read_until(Child& child, Done done, bool& open) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  open = true;
  // `done` is asked before each wait, so text that already satisfies it costs no further poll. A
  // `done` that is always false reads to the end of the output.
  while (open && !done(out) && Clock::now() < deadline) {
    pollfd p{child.output(), POLLIN, 0};
    (void)::poll(&p, 1, 100);
    // The poll's result can be ignored because this read does not block. Bytes appended in the
    // call that also meets the end of file are kept, though `open` turns false.
    open = child.read_available(out);
  }
  return out;
}

// An orphan is reaped by init at once, so a killed one soon stops existing.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(Child, output_arrives_as_it_comes_and_ends_with_the_child) {
  const std::string go = "/tmp/child-test-go-" + std::to_string(::getpid());
  ::unlink(go.c_str());
  // The child holds the rest back until the test has taken the first line.
  Child child = start_sh("echo first; while [ ! -e " + go +
                         " ]; do sleep 0.01; done; read line; "
                         "echo \"read [$line]\"; echo hidden >&2; echo last");
  bool open = true;
  const std::string first = read_until(
      child, [](const std::string& s) { return !s.empty(); }, open);
  EXPECT_EQ(first, "first\n");
  // The shell is still waiting for the file here, so the first line was delivered by a running
  // child and not at its exit.
  EXPECT_TRUE(open);
  { const UniqueFd created = open_cloexec(go.c_str(), O_WRONLY | O_CREAT, 0600); }
  // Standard input is /dev/null and standard error goes nowhere.
  const std::string rest = read_until(
      child, [](const std::string&) { return false; }, open);
  ::unlink(go.c_str());
  // `read` meets the end of /dev/null at once and leaves `line` empty, hence the empty brackets.
  EXPECT_EQ(rest, "read []\nlast\n");
  EXPECT_FALSE(open);
  std::string more;
  EXPECT_FALSE(child.read_available(more));
}

TEST(Child, reading_when_nothing_arrived_does_not_block) {
  Child child = start_sh("sleep 1000");
  std::string out;
  const auto before = Clock::now();
  EXPECT_TRUE(child.read_available(out));
  // The bound is generous for a slow machine yet far below the 1000 s that a blocking read would
  // take.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(out, "");
}

// A shell cannot take back a SIGPIPE ignored when it started, so one that
// signals itself survives only if the daemon's SIG_IGN reached it.
TEST(Child, sigpipe_is_at_its_default_action_in_the_child) {
  // An ignored signal stays ignored across exec, so the test ignores SIGPIPE in its own process
  // first to give the child something to inherit.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  Child child = start_sh("echo before; kill -PIPE $$; echo survived");
  bool open = true;
  const std::string out = read_until(
      child, [](const std::string&) { return false; }, open);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(out, "before\n");
}

TEST(Child, end_kills_the_child_with_its_group_and_reaps_it) {
  // The shell prints the pid of its background sleep and then waits, so both are alive, in one
  // group, when the test goes on.
  Child child = start_sh("sleep 1000 & echo $!; wait");
  bool open = true;
  const std::string out = read_until(
      child, [](const std::string& s) { return s.ends_with("\n"); }, open);
  ASSERT_TRUE(open) << out;
  // stol stops at the newline: "4711\n" gives 4711.
  const pid_t grandchild = static_cast<pid_t>(std::stol(out));

  child.end();

  EXPECT_EQ(child.output(), -1);
  int status = 0;
  // -1 asks about every child of the test process, so one left unreaped by an earlier test would
  // fail this too.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!process_gone(grandchild) && Clock::now() < deadline) ::poll(nullptr, 0, 10);
  EXPECT_TRUE(process_gone(grandchild));
  child.end();  // a second end does nothing
}

TEST(Child, a_program_that_cannot_start_is_an_error_text) {
  const Result<Child> child = Child::start("/nonexistent/route", {"-n", "monitor"});
  ASSERT_FALSE(child.ok());
  // The failed exec comes back as the error of the start, with no child to reap. The text does not
  // name the program; only the log line does.
  EXPECT_EQ(child.error(), os_error(ENOENT));
}

TEST(Child, its_start_and_its_end_are_logged_telling_an_end_of_its_own_from_ours) {
  LogCapture capture;
  log_info("prime");
  // Empties the capture, so that the checks below see only what the children caused.
  capture.take();
  {
    Child stopped = start_sh("sleep 1000");
    stopped.end();
    Child ended = start_sh("exit 3");
    bool open = true;
    // Reading to the end of file first matters: if the child were killed before the shell reached
    // `exit 3`, the log would rightly say "stopped".
    read_until(
        ended, [](const std::string&) { return false; }, open);
    EXPECT_FALSE(open);
    EXPECT_TRUE(Child::start("/nonexistent/monitor", {"-n"}).error().find("os error") != std::string::npos);
  }
  // `ended` was ended by its destructor when the block closed, so its last line is in the capture
  // by now.
  const std::string logged = capture.take();
  // Only fragments are compared, since pids and durations differ from run to run.
  for (const std::string expected :
       {" info started /bin/sh -c 'sleep 1000', pid ", " info stopped /bin/sh -c 'sleep 1000' after ",
        " info started /bin/sh -c 'exit 3', pid ", " warn /bin/sh -c 'exit 3' ended by itself: exit 3, after ",
        " warn could not start /nonexistent/monitor -n: "}) {
    EXPECT_NE(logged.find(expected), std::string::npos) << expected << " in\n" << logged;
  }
}

TEST(Child, moving_hands_the_child_over) {
  Child first = start_sh("echo moved");
  Child second = std::move(first);
  // The moved-from child gives up its pid as well as its descriptor, so its destructor cannot kill
  // the process that `second` now owns.
  EXPECT_EQ(first.output(), -1);
  bool open = true;
  EXPECT_EQ(read_until(
                second, [](const std::string&) { return false; }, open),
            "moved\n");
}

}  // namespace
}  // namespace zelto
