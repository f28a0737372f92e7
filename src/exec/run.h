// Running external programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "result.h"

namespace zelto {

// Success holds the child's standard output as text (not trimmed). Failure
// holds "{program}: {description}" when the child could not be started,
// outlived its bound, or its output or exit could not be read (kind
// `unknown`: the command may or may not have done its work), or
// "{program} {first arg}: {trimmed stderr}" when it ran to its end and did not
// exit with 0 (kind `failed`: the tool said no).
using RunResult = Result<std::string>;

// How long a run lets a child live, unless its caller gives a bound of its
// own, before it kills the child's process group.
inline constexpr int RUN_TIMEOUT_SECONDS = 30;
inline constexpr std::chrono::seconds RUN_TIMEOUT{RUN_TIMEOUT_SECONDS};

// Starts `program` (looked up on PATH when it has no slash) with `args`,
// stdin /dev/null, stdout and stderr captured through pipes, SIGPIPE at its
// default action, in a process group of its own. Returns once the child has
// ended and been reaped; a child still running after `bound` is killed with
// its group and reported as "timed out after 30 s" (the bound's seconds). A
// grandchild that keeps the pipes open after the child exited does not hold
// the run up. The entry point says what kind of command it starts, which is
// how the log shows its end (exec/command_log.h):
//
// run: a command that changes the host; every end gets a line.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::seconds bound = RUN_TIMEOUT);
// run_query: a command that only reads the host's state (`wg show`, `route
// get`, `networksetup -get...`); one that succeeds is counted, not logged.
RunResult run_query(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::seconds bound = RUN_TIMEOUT);
// run_reporting_on_stderr: a command that changes the host and prints its
// answer on standard error (pfctl -E its token); success holds standard
// output and then standard error.
RunResult run_reporting_on_stderr(const std::string& program, const std::vector<std::string>& args);
// run_pkill: PKILL with `args`; its exit 1 (no process matched) is no warning.
RunResult run_pkill(const std::vector<std::string>& args);

// Starts `program` with the daemon's own standard input and error, that
// standard error as its standard output too (so that both follow a rotation
// of the log file), its environment with `env_overrides` ("NAME=value",
// replacing a variable of that name) and SIGPIPE at its default action, and
// waits for it without a bound: the two programs started so (wireguard-go,
// chown) exit once their work is done, and one that hung would hold the
// daemon (README and docs/threat-model.md say so). The result is the wait
// status, or os_error of why it could not be started or waited for.
Result<int> run_attached(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env_overrides = {});

}  // namespace zelto
