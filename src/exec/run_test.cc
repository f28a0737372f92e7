/*
 * Drives the functions that start programs with real children, such as one-line shell scripts, and
 * checks what comes back. `sh` passes a script to run, TempDir and write_script supply programs
 * and marker files, and a captured log shows how an end was recorded. The tests fix the text and
 * kind of errors, what a child gets from its parent, and when a run returns although a pipe or a
 * process lives on. One test waits out the default bound and so takes about 30 seconds.
 */
#include "exec/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fd.h"
#include "base/text.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The first argument is `-c`, so the error of a script that fails begins with "/bin/sh -c: ",
// whatever the script holds.
RunResult sh(const std::string& script) { return run("/bin/sh", {"-c", script}); }

// Owns a fresh directory and removes it with its contents at the end of the test. The blank in its
// name gets into each path below it, so scripts have to quote such paths.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "run test XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  // The temporary stream closes at the end of this statement; the script is complete and no longer
  // open for writing when a test starts it.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

TEST(Run, success_gives_stdout_untrimmed_and_ignores_stderr) {
  // The byte \377 cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The expected
  // literal is split because the hex escape would otherwise take the following `b` as another
  // digit.
  const struct {
    std::string script;
    std::string out;
  } cases[] = {
      {"true", ""},
      {"echo warning >&2", ""},
      {"printf '  two\\nlines\\n'; echo noise >&2", "  two\nlines\n"},
      {"printf 'a\\377b\\n'",
       "a\xEF\xBF\xBD"
       "b\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = sh(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
    EXPECT_EQ(r.value(), c.out) << c.script;
  }
}

TEST(Run, a_non_zero_exit_names_the_program_its_first_argument_and_trimmed_stderr) {
  TempDir dir;
  const fs::path route = dir.path() / "route";
  write_script(route, "printf '  bad\\n' >&2; echo ignored; exit 1");
  const RunResult r = run(route.string(), {"-nq", "add", "-host"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), route.string() + " -nq: bad");

  const RunResult no_args = run(route.string(), {});
  // Without arguments the first one counts as empty, which leaves the blank before the colon.
  EXPECT_EQ(no_args.error(), route.string() + " : bad");

  const RunResult silent = sh("exit 3");
  EXPECT_EQ(silent.error(), "/bin/sh -c: ");
}

TEST(Run, a_child_killed_by_a_signal_is_a_failure) {
  const RunResult r = sh("kill -9 $$");
  ASSERT_FALSE(r.ok());
  // The shell kills itself without writing to standard error, so nothing follows the colon; the
  // message does not name the signal.
  EXPECT_EQ(r.error(), "/bin/sh -c: ");
}

TEST(Run, stderr_is_decoded_lossily_before_trimming) {
  const RunResult r = sh("printf '\\376oops\\n' >&2; exit 1");
  EXPECT_EQ(r.error(), "/bin/sh -c: \xEF\xBF\xBDoops");
}

TEST(Run, a_program_that_cannot_start_fails_with_its_os_error) {
  EXPECT_EQ(run("/nonexistent/tool", {"x"}).error(), "/nonexistent/tool: " + os_error(ENOENT));
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
  // Without a slash the name is searched for on PATH, and a failed search ends in the same error
  // as a missing path.
  EXPECT_EQ(run("zelto-no-such-tool", {}).error(), "zelto-no-such-tool: " + os_error(ENOENT));

  TempDir dir;
  const fs::path plain = dir.path() / "plain";
  // No execute bit is set, so the start is refused with EACCES, even for root.
  write_script(plain, "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run(plain.string(), {}).error(), plain.string() + ": " + os_error(EACCES));
}

// The lines of `logged` that hold `text`, each without its timestamp.
std::vector<std::string> lines_with(const std::string& logged, std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view line : split_lines(logged)) {
    // The text is looked for in the whole line, but only what follows the first 25 characters is
    // returned; a line no longer than that is skipped.
    if (line.find(text) != std::string_view::npos && line.size() > 25) found.emplace_back(line.substr(25));
  }
  return found;
}

TEST(Run, each_command_is_logged_with_its_end_and_duration_and_never_with_its_output) {
  LogCapture capture;
  log_info("prime");
  capture.take();
  // What the commands write is made from pieces, so only their output holds it whole.
  (void)sh("printf OUT%sMARK PUT; printf ERR%sMARK OR >&2");
  (void)sh("printf ERR%sMARK OR >&2; exit 3");
  (void)sh("kill -9 $$");
  (void)run("/nonexistent/tool", {"an arg"});
  (void)run_attached("/bin/sh", {"-c", "exit 4"});
  (void)run_attached("/nonexistent/attached", {});
  const std::string logged = capture.take();
  EXPECT_EQ(logged.find("OUTPUTMARK"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("ERRORMARK"), std::string::npos) << logged;
  const struct {
    std::string command;
    std::string rest;
  } cases[] = {
      {"info ran /bin/sh -c 'printf OUT%sMARK PUT; printf ERR%sMARK OR >&2': ", "exit 0, "},
      {"warn ran /bin/sh -c 'printf ERR%sMARK OR >&2; exit 3': ", "exit 3, "},
      {"warn ran /bin/sh -c 'kill -9 $$': ", "killed by signal 9, "},
      {"warn could not start /nonexistent/tool 'an arg': ", os_error(ENOENT)},
      {"warn ran /bin/sh -c 'exit 4': ", "exit 4, "},
      {"warn could not start /nonexistent/attached: ", os_error(ENOENT)},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = lines_with(logged, c.command);
    ASSERT_EQ(lines.size(), 1u) << c.command << " in\n" << logged;
    EXPECT_TRUE(lines[0].starts_with(c.command + c.rest)) << lines[0];
    // Ends with an exit code or a signal are followed by a duration, which varies, so only its
    // unit is checked. The two failed starts end in the OS error instead.
    if (c.rest.ends_with(", ")) {
      EXPECT_TRUE(lines[0].ends_with(" ms") || lines[0].ends_with(" s")) << lines[0];
    }
  }
}

TEST(Run, the_kind_of_an_error_tells_a_tool_that_said_no_from_one_that_could_not_tell) {
  EXPECT_EQ(sh("exit 3").error_kind(), ErrorKind::failed);
  EXPECT_EQ(sh("kill -9 $$").error_kind(), ErrorKind::failed);
  EXPECT_EQ(run("/nonexistent/tool", {}).error_kind(), ErrorKind::unknown);
  // The explicit length keeps the NUL and the `b` after it; built from the literal alone the
  // string would stop at `a`.
  EXPECT_EQ(run("/bin/sh", {std::string("a\0b", 3)}).error_kind(), ErrorKind::unknown);
  const RunResult timed_out = run("/bin/sh", {"-c", "exec sleep 100"}, std::chrono::seconds(1));
  EXPECT_EQ(timed_out.error(), "/bin/sh: timed out after 1 s");
  EXPECT_EQ(timed_out.error_kind(), ErrorKind::unknown);
}

TEST(Run, the_entry_point_says_what_the_log_makes_of_a_success) {
  LogCapture capture;
  log_info("prime");
  capture.take();
  // The shell leaves at `exit`, so the word after it is never run. It only marks the command line,
  // so that its log line can be found.
  EXPECT_TRUE(run_query("/bin/sh", {"-c", "exit 0; query"}).ok());
  EXPECT_TRUE(run("/bin/sh", {"-c", "exit 0; change"}).ok());
  EXPECT_FALSE(run_query("/bin/sh", {"-c", "exit 1; query"}).ok());
  (void)run_pkill({"-f", "zelto-no-such-process-[0-9]"});
  const std::string logged = capture.take();
  EXPECT_EQ(lines_with(logged, "exit 0; query").size(), 0u) << logged;
  EXPECT_EQ(lines_with(logged, "exit 0; change").size(), 1u) << logged;
  EXPECT_EQ(lines_with(logged, "warn ran /bin/sh -c 'exit 1; query': exit 1").size(), 1u) << logged;
  const std::vector<std::string> pkill = lines_with(logged, "zelto-no-such-process");
  // Exit 1 of pkill means that nothing matched and is logged as info, unlike the exit 1 of the
  // query above. The pattern wants a digit where its own text has a bracket, so a command line
  // that merely holds the pattern does not match.
  ASSERT_EQ(pkill.size(), 1u) << logged;
  EXPECT_TRUE(pkill[0].starts_with("info ran /usr/bin/pkill -f 'zelto-no-such-process-[0-9]': exit 1, ")) << pkill[0];
  EXPECT_TRUE(pkill[0].ends_with(", no process matched")) << pkill[0];
}

TEST(Run, a_nul_in_program_or_argument_starts_nothing) {
  TempDir dir;
  const fs::path marker = dir.path() / "started";
  const std::string with_nul("a\0b", 3);
  // The first two arguments alone would create the marker; the NUL sits in the third, so the
  // arguments must be checked to the last one before anything starts.
  EXPECT_EQ(run("/bin/sh", {"-c", "touch '" + marker.string() + "'", with_nul}).error(),
            "/bin/sh: nul byte found in provided data");
  EXPECT_EQ(run(std::string("/bin/sh\0x", 9), {}).error(),
            std::string("/bin/sh\0x", 9) + ": nul byte found in provided data");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Run, arguments_reach_the_child_unchanged) {
  // The argument `sh` after the script becomes $0, so "$@" begins with the empty string. A shell
  // between run and the program would have dropped that one, split the blanks and expanded `*` and
  // $HOME.
  const RunResult r = run(
      "/bin/sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "", " two words ", "\t", "*", "$HOME"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "[][ two words ][\t][*][$HOME]");
}

TEST(Run, a_program_path_with_a_blank_is_one_program) {
  TempDir dir;  // its name holds a blank
  const fs::path wg = dir.path() / "wg";
  write_script(wg, "echo \"$0 $1\"");
  const RunResult r = run(wg.string(), {"show"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), wg.string() + " show\n");
}

TEST(Run, stdin_is_the_null_device) {
  // `cat` ends at once on /dev/null; on an input that stays open it would hold the script until
  // the bound.
  const RunResult r = sh("cat; echo end");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "end\n");
}

TEST(Run, large_output_on_both_streams_does_not_deadlock) {
  // The child writes 3 MB to standard error before its first byte of standard output, far more
  // than a pipe holds. A parent that read standard output to its end first would wait forever for
  // a child that is itself blocked.
  const RunResult r = sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 2000000u);
}

TEST(Run, the_child_gets_default_sigpipe_even_though_the_daemon_ignores_it) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so the child has the default action only if the
  // start resets it.
  sigaction(SIGPIPE, &ignore, &old);
  // `yes` dies of SIGPIPE once `head` has gone; with SIGPIPE ignored it would
  // get EPIPE and report an error on stderr instead.
  TempDir dir;
  // A literal followed by a temporary string makes GCC 12 at -O3 warn
  // (falsely) of overlapping copies, -Wrestrict; a named string does not.
  const std::string yes_err_path = (dir.path() / "yes-err").string();
  const std::string yes_err = "'" + yes_err_path + "'";
  const RunResult r = sh("yes 2>" + yes_err + " | head -c 1 >/dev/null; cat " + yes_err);
  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run with SIGPIPE ignored.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
}

TEST(Run, the_child_inherits_no_descriptor_of_ours) {
  Result<Pipe> pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  UniqueFd file = open_cloexec("/dev/null", O_RDONLY);
  ASSERT_TRUE(file.valid());
  // The shell names each descriptor it can duplicate, that is each one open in it.
  std::string fds = "0 1 2";
  for (int ours : {pipe.value().read.get(), pipe.value().write.get(), file.get()}) {
    ASSERT_LE(ours, 9) << "a POSIX shell need not duplicate a descriptor above 9";
    fds += ' ';
    fds += std::to_string(ours);
  }
  // Duplicating a closed descriptor fails, and inside `if` that only skips the echo: the loop goes
  // on and the script still exits with 0. Inherited descriptors keep their numbers, so a leaked
  // one would be listed after 2.
  const RunResult r = sh("for fd in " + fds + "; do if true >&$fd; then echo $fd; fi; done");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "0\n1\n2\n");
}

TEST(Run, a_grandchild_holding_the_pipes_does_not_hold_run_up) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both pipes, so they do not reach end of file when the shell
  // exits. The run returns after one silent poll slice with the output read so far, and the sleep
  // is not killed.
  const RunResult r = sh("sleep 60 & echo started");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "started\n");
  EXPECT_LT(took, std::chrono::seconds(RUN_TIMEOUT_SECONDS));
}

// Signal 0 delivers nothing and only tests whether the process exists. A killed process that is
// not yet reaped still exists, so it does not count as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Polls within a generous bound: the killed process is reaped by whoever adopted it.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
  return true;
}

TEST(Run, a_child_that_never_ends_is_killed_with_its_group_after_the_bound) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // $! is the background sleep, the grandchild. `exec` turns the shell itself into the second
  // sleep, so the child outlives the bound and both processes are in its group when that is
  // killed.
  const RunResult r = sh("sleep 1000 & echo $! > '" + pid_file.string() + "'; exec sleep 1000");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error(), "/bin/sh: timed out after 30 s");
  EXPECT_GE(took, std::chrono::seconds(RUN_TIMEOUT_SECONDS));
  // The kill and the reap take moments, but a loaded machine may stretch them.
  EXPECT_LT(took, std::chrono::seconds(RUN_TIMEOUT_SECONDS + 10));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // If the file could not be read the number stays 0, and kill with 0 would address the test's own
  // process group, which is never gone.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zelto
