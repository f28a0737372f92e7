/*
 * Checks the text of a log line with fixed times and messages, then the way of a line out through
 * standard error. Pending counts and the number of dropped lines live in one state for the whole
 * process, so the tests that read lines back first log one and discard it. Tests that fill or
 * close descriptor 2 run in a forked child, which reports by its exit status.
 */
#include "log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/text.h"
#include "log/log_capture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15T16:41:54.123Z
const system_clock::time_point WHEN = system_clock::time_point(1797352914123ms);

TEST(FormatLogLine, is_a_utc_timestamp_with_milliseconds_the_level_word_and_the_message) {
  EXPECT_EQ(format_log_line(WHEN, LogLevel::info, "started"), "2026-12-15T16:41:54.123Z info started\n");
  EXPECT_EQ(format_log_line(WHEN, LogLevel::warn, "w"), "2026-12-15T16:41:54.123Z warn w\n");
  EXPECT_EQ(format_log_line(WHEN, LogLevel::error, "e"), "2026-12-15T16:41:54.123Z error e\n");
  // 5 ms is padded to .005, and an empty message still leaves the blank after the level word.
  EXPECT_EQ(format_log_line(system_clock::time_point(5ms), LogLevel::info, ""), "1970-01-01T00:00:00.005Z info \n");
}

// The nul case passes its length, 8, because a string built from the bare literal would end at the
// nul. U+00A0 lies just past the C1 range, so it stays as it is. A truncated character is escaped
// byte by byte.
TEST(LogEscape, every_character_that_could_break_or_hide_a_line_is_escaped) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text, ü and 中", "plain text, ü and 中"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\tb", "a\\tb"},
      {"back\\slash", "back\\\\slash"},
      {"literal \\n stays two characters", "literal \\\\n stays two characters"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x01\x1b[31mred\x1f\x7f", "\\x01\\x1b[31mred\\x1f\\x7f"},
      {"next line \xc2\x85 and C1 \xc2\x9b", "next line \\u0085 and C1 \\u009b"},
      {"line \xe2\x80\xa8 paragraph \xe2\x80\xa9", "line \\u2028 paragraph \\u2029"},
      {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},
      {"bad \xff byte", "bad \\xff byte"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"lone \x80 continuation", "lone \\x80 continuation"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_escape(c.text), c.escaped) << c.escaped;
}

TEST(FormatLogLine, every_byte_value_in_a_message_leaves_one_line) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string line = format_log_line(WHEN, LogLevel::info, all + all);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(FormatLogLine, a_long_message_is_cut_at_a_character_to_fit_pipe_buf) {
  // The prefix takes 30 bytes, so 481 letters and the line feed make exactly 512. With 482 the
  // line is cut, and since 40 bytes are kept free for the mark, 441 letters stay and the mark
  // counts 41.
  const std::string prefix = "2026-12-15T16:41:54.123Z info ";
  const struct {
    std::string message;
    bool cut;
  } cases[] = {
      {std::string(MAX_LOG_LINE - prefix.size() - 1, 'a'), false},
      {std::string(MAX_LOG_LINE - prefix.size(), 'a'), true},
      {std::string(10000, '\n'), true},
      {std::string(3000, 'x') + "\xe4\xb8\xad", true},
      {"\xe4\xb8\xad" + std::string(1000, 'y'), true},
  };
  for (const auto& c : cases) {
    const std::string line = format_log_line(WHEN, LogLevel::info, c.message);
    EXPECT_LE(line.size(), MAX_LOG_LINE);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find(" [cut ") != std::string::npos, c.cut) << line;
    const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    EXPECT_TRUE(is_valid_utf8(body)) << body;
  }
  // Escapes are never split, and the mark counts the message's bytes left out.
  const std::string line = format_log_line(WHEN, LogLevel::info, std::string(600, '\x01'));
  // Each byte becomes four characters. After 110 of them the line is 470 long, the last whole
  // escape that leaves 40 free within 511, so the mark counts 490.
  const std::size_t shown = (line.find(" [cut ") - prefix.size()) / 4;
  EXPECT_EQ(line.substr(line.find(" [cut ")), " [cut " + std::to_string(600 - shown) + " bytes]\n");
  EXPECT_EQ((line.find(" [cut ") - prefix.size()) % 4, 0u);
}

TEST(DescribeCommand, quotes_what_a_reader_could_misread) {
  // A quote inside an argument closes the string, adds an escaped quote and opens it again. The
  // bytes e2 80 91 are U+2011, which looks like a hyphen; the quotes set it apart from plain
  // Wi-Fi. Its literal is split because the F would otherwise be read as another hex digit. The
  // tab stays raw, as escaping is left to format_log_line.
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"-n", "get", "default"}, "/sbin/route -n get default"},
      {{"-nq", "add", "-net", "0.0.0.0/1", "-interface", "utun7"},
       "/sbin/route -nq add -net 0.0.0.0/1 -interface utun7"},
      {{"-setdnsservers", "Wi-Fi", "1.1.1.1"}, "/sbin/route -setdnsservers Wi-Fi 1.1.1.1"},
      {{"USB 10/100 LAN", ""}, "/sbin/route 'USB 10/100 LAN' ''"},
      {{"it's"}, "/sbin/route 'it'\\''s'"},
      {{"say \"hi\""}, "/sbin/route 'say \"hi\"'"},
      {{"tab\there"}, "/sbin/route 'tab\there'"},
      {{"Wi\xe2\x80\x91"
        "Fi"},
       "/sbin/route 'Wi\xe2\x80\x91"
       "Fi'"},
      {{"$(reboot)", "a;b", "*"}, "/sbin/route '$(reboot)' 'a;b' '*'"},
      {{"fe80::1%en0", "root:admin", "[::1]:51820"}, "/sbin/route fe80::1%en0 root:admin '[::1]:51820'"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_command("/sbin/route", c.args), c.shown);
  EXPECT_EQ(describe_command("/Library/Application Support/ZeltoVPN/bin/wg", {"show"}),
            "'/Library/Application Support/ZeltoVPN/bin/wg' show");
}

TEST(DescribeDuration, milliseconds_below_a_second_then_seconds) {
  EXPECT_EQ(describe_duration(0ns), "0 ms");
  // Truncated, not rounded, so that 999.999 ms does not read as 1000 ms.
  EXPECT_EQ(describe_duration(999'999us), "999 ms");
  EXPECT_EQ(describe_duration(1s), "1.000 s");
  EXPECT_EQ(describe_duration(61250ms), "61.250 s");
}

TEST(DueCountLine, at_most_one_a_minute_and_only_for_what_was_counted) {
  using std::chrono::steady_clock;
  const steady_clock::time_point t0 = steady_clock::time_point(1000s);
  EventCounts none;
  EventCounts pings;
  pings.counts = {{"ping", 3}, {"status", 0}};
  EventCounts all;
  all.counts = {{"ping", 1}, {"status", 2}, {"unknown", 3}, {"unread", 4}, {"queries", 5}};
  const struct {
    EventCounts counts;
    std::optional<steady_clock::time_point> last_line;
    steady_clock::time_point now;
    std::optional<std::string> line;
  } cases[] = {
      {none, std::nullopt, t0, std::nullopt},
      {none, t0 - 1h, t0, std::nullopt},
      {pings, std::nullopt, t0, "counted: ping 3"},
      {pings, t0 - 59s, t0, std::nullopt},
      {pings, t0 - 60s, t0, "counted: ping 3"},
      {all, t0 - 2h, t0, "counted: ping 1, status 2, unknown 3, unread 4, queries 5"},
  };
  for (const auto& c : cases) {
    EventCounts counts = c.counts;
    counts.last_line = c.last_line;
    // 59 s after the last line is too early, exactly 60 s is due. due_count_line leaves the counts
    // untouched; emit_due_counts sets them to zero once it has passed the line on.
    EXPECT_EQ(due_count_line(counts, c.now), c.line);
  }
}

TEST(LogEvent, writes_the_formatted_line_to_standard_error) {
  LogCapture capture;
  log_info("prime");  // whatever earlier tests left pending goes out with it
  capture.take();
  const auto before = system_clock::now();
  log_warn("route moved\nfrom 192.0.2.1");
  const std::string line = capture.take();
  // The timestamp is 24 characters long. The line feed in the message has become a backslash and
  // an n.
  EXPECT_EQ(line.substr(24), " warn route moved\\nfrom 192.0.2.1\n");
  EXPECT_EQ(line.substr(0, 11), format_log_line(before, LogLevel::info, "").substr(0, 11));
}

// In a child of its own, so that a write that blocks ends it by SIGALRM
// instead of hanging the tests.
template <class Body>
int in_child(Body body) {
  // A gtest failure recorded in the child would not reach the parent's results, so the body
  // reports with _exit codes and the raw wait status goes back to the test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LogEvent, a_full_pipe_drops_lines_without_blocking_and_the_next_line_tells_how_many) {
  const int status = in_child([] {
    LogCapture capture;
    log_info("prime");
    capture.take();
    // Filled to the last byte; the writer's end stays blocking, as the daemon's does.
    ::fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
    // A write this short goes into a pipe whole or not at all, so the loop ends when no 16 bytes
    // are free.
    while (::write(STDERR_FILENO, "xxxxxxxxxxxxxxxx", 16) > 0) {
    }
    ::fcntl(STDERR_FILENO, F_SETFL, 0);
    // The first line fails and sets the count to 1. The next two already fail at the note about
    // lost lines and add one each, so every call counts once, 3 in all.
    for (int i = 0; i < 3; ++i) log_info(std::string(400, 'z'));
    std::string drained = capture.take();
    if (drained.find('z') != std::string::npos) ::_exit(2);
    // The pipe is empty again, so the note goes out first and resets the count, and this line
    // follows.
    log_info("after");
    const std::string lines = capture.take();
    if (lines.find(" warn 3 log lines could not be written\n") == std::string::npos) ::_exit(3);
    if (lines.find(" info after\n") == std::string::npos) ::_exit(4);
  });
  // The exit code tells which step failed; it sits above the low byte of the status, so code 3
  // prints as 768. A child ended by SIGALRM fails WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(LogEvent, a_closed_or_failing_standard_error_changes_nothing_for_the_caller) {
  const int status = in_child([] {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    ::close(STDERR_FILENO);
    // poll reports the descriptor as invalid rather than writable, so no write is tried.
    log_info("to a closed descriptor");
    const int full = ::open("/dev/full", O_WRONLY);
    if (full != STDERR_FILENO) ::_exit(2);
    log_error("to a full disk");
    int fds[2];
    ::close(STDERR_FILENO);
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) != STDERR_FILENO) ::_exit(3);
    ::close(fds[0]);  // nobody will ever read
    log_warn("to a pipe without a reader");
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// When the minute began depends on the tests before this one in the same
// process; DueCountLine holds the timing itself.
TEST(LogCounted, a_thousand_counted_events_make_at_most_one_line) {
  LogCapture capture;
  log_info("prime");
  capture.take();
  // In a fresh process the first ping goes out at once as "counted: ping 1", since no count line
  // went before; the other 999 and the status then wait until COUNT_INTERVAL has passed.
  for (int i = 0; i < 1000; ++i) log_counted("ping");
  log_counted("status");
  log_info("event");
  const std::string lines = capture.take();
  // The positions are also equal when the word is absent, as both are then npos.
  EXPECT_EQ(lines.find("counted"), lines.rfind("counted")) << lines;
  EXPECT_EQ(lines.find("1000"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" info event\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace zelto
