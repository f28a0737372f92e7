/*
 * Runs real shell children against the exit watch and the blocking wait. A test starts a shell
 * that reads from a pipe, ends it by closing the write end, and checks what the descriptor or the
 * wait reports. The closing waitpid calls reap the child and show that its exit status was still
 * there to collect.
 */
#include "exec/exit_watch.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace zelto {
namespace {

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both count as not readable; revents is not looked at, so
  // a hang-up counts as readable.
  return ::poll(&p, 1, ms) == 1;
}

// A shell that ends when its standard input reaches end of file; the
// returned pipe end keeps it alive until it is reset.
pid_t start_reader(UniqueFd& keep_alive) {
  Result<Pipe> input = make_pipe();
  if (!input.ok()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.value().read.get(), STDIN_FILENO);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("read line"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  // The shell sees end of file only once no write end is open, so the caller must hold this one
  // for as long as the child has to live.
  keep_alive = std::move(input).value().write;
  return pid;
}

TEST(WatchExit, becomes_readable_when_the_child_ends_and_not_before) {
  UniqueFd input;
  const pid_t pid = start_reader(input);
  ASSERT_GT(pid, 0);
  UniqueFd watch = watch_exit(pid);
  ASSERT_TRUE(watch.valid());

  EXPECT_FALSE(readable_within(watch.get(), 100)) << "readable while the child still runs";
  input.reset();
  EXPECT_TRUE(readable_within(watch.get(), 30000));
  int status = 0;
  // WNOHANG would give 0 for a child still running, so this fails if the watch became readable too
  // early.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(WatchExit, is_readable_at_once_for_a_child_that_has_already_ended) {
  UniqueFd input;
  const pid_t pid = start_reader(input);
  ASSERT_GT(pid, 0);
  input.reset();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

  UniqueFd watch = watch_exit(pid);
  ASSERT_TRUE(watch.valid());
  // With a timeout of 0 poll looks once and does not wait: the watch has to be readable as soon as
  // watch_exit returns it.
  EXPECT_TRUE(readable_within(watch.get(), 0));
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(WaitUntilEnded, returns_once_the_child_has_ended_and_leaves_it_to_be_reaped) {
  UniqueFd input;
  const pid_t pid = start_reader(input);
  ASSERT_GT(pid, 0);
  input.reset();

  EXPECT_TRUE(wait_until_ended(pid));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "not reported as ended, or reaped already";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(wait_until_ended(pid)) << "a reaped child is waited for";
}

}  // namespace
}  // namespace zelto
