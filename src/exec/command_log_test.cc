/*
 * Checks the wording and level of command log lines with ends made up by hand, so no command is
 * run. The first two tests call the pure functions directly; the last goes through log_command_end
 * and reads the captured log, because whether a line appears at all is decided there.
 */
#include "exec/command_log.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/os_error.h"
#include "log/log_capture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Kind = CommandEnd::Kind;

TEST(DescribeRun, names_the_command_its_end_and_how_long_it_took_and_warns_unless_it_exited_0) {
  const std::string cmd = "/sbin/route -n add -host 192.0.2.1 10.0.0.1";
  // There is a row for each kind of end, and a second one for an exit other than 0, where only the
  // level and the number change. The durations also cover both forms: 12 ms stays in milliseconds,
  // while 1500 ms becomes 1.500 s.
  const struct {
    CommandEnd end;
    LogLine line;
  } cases[] = {
      {{Kind::exited, 0, {}, 12ms}, {LogLevel::info, "ran " + cmd + ": exit 0, 12 ms"}},
      {{Kind::exited, 1, {}, 3ms}, {LogLevel::warn, "ran " + cmd + ": exit 1, 3 ms"}},
      {{Kind::signaled, 9, {}, 1500ms}, {LogLevel::warn, "ran " + cmd + ": killed by signal 9, 1.500 s"}},
      {{Kind::timed_out, 30, {}, 30001ms},
       {LogLevel::warn, "ran " + cmd + ": timed out after 30 s and killed, 30.001 s"}},
      {{Kind::lost, ECHILD, "waiting for it", 1ms},
       {LogLevel::warn, "ran " + cmd + ": waiting for it: " + os_error(ECHILD) + ", 1 ms"}},
      {{Kind::not_started, 0, "No such file or directory (os error 2)", 0ms},
       {LogLevel::warn, "could not start " + cmd + ": No such file or directory (os error 2)"}},
  };
  // The expected message is printed on a failure to show which row it was.
  for (const auto& c : cases) EXPECT_EQ(describe_run(cmd, c.end), c.line) << c.line.message;
}

TEST(EndFromWaitStatus, tells_an_exit_from_a_signal) {
  // A wait status keeps the exit code in its second byte, so 3 << 8 is what a process leaves after
  // exit 3. The signal sits in the low bits, so SIGKILL by itself, below, is a death by signal 9.
  const CommandEnd exited = end_from_wait_status(3 << 8, 5ms);
  EXPECT_EQ(describe_end(exited), "exit 3");
  EXPECT_EQ(exited.took, 5ms);
  EXPECT_EQ(describe_end(end_from_wait_status(SIGKILL, 0ms)), "killed by signal 9");
}

TEST(LogCommandEnd, a_query_that_succeeded_is_counted_and_every_other_end_has_its_line) {
  LogCapture capture;
  log_info("prime");
  capture.take();
  log_command_end(CommandKind::query, "/sbin/route", {"-n", "get", "default"}, {Kind::exited, 0, {}, 1ms});
  // The same query as above with another exit code, so only the result can explain why one is
  // logged and the other is not.
  log_command_end(CommandKind::query, "/sbin/route", {"-n", "get", "default"}, {Kind::exited, 1, {}, 2ms});
  log_command_end(CommandKind::change, "/sbin/route", {"-nq", "add", "-net", "0.0.0.0/1"}, {Kind::exited, 0, {}, 3ms});
  log_command_end(CommandKind::pkill, "/usr/bin/pkill", {"-f", "wireguard-go"}, {Kind::exited, 1, {}, 4ms});
  log_command_end(CommandKind::pkill, "/usr/bin/pkill", {"-f", "wireguard-go"}, {Kind::exited, 2, {}, 5ms});
  const std::string lines = capture.take();
  // Searched without a level or a duration, so the line would be found at whichever level it was
  // written.
  EXPECT_EQ(lines.find("ran /sbin/route -n get default: exit 0"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" warn ran /sbin/route -n get default: exit 1, 2 ms\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" info ran /sbin/route -nq add -net 0.0.0.0/1: exit 0, 3 ms\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" info ran /usr/bin/pkill -f wireguard-go: exit 1, 4 ms, no process matched\n"),
            std::string::npos)
      << lines;
  // The newline right after the duration shows that the "no process matched" note was not added
  // for exit 2.
  EXPECT_NE(lines.find(" warn ran /usr/bin/pkill -f wireguard-go: exit 2, 5 ms\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace zelto
