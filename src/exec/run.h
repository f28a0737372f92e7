// Running external programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "result.h"

namespace zelto {

// Success holds the child's standard output as text (not trimmed); failure
// holds "{program}: {description}" when the child could not be started, or
// "{program} {first arg}: {trimmed stderr}" when it did not exit with 0.
using RunResult = Result<std::string>;

// How long `run` lets a child live before it kills the child's process group.
inline constexpr int RUN_TIMEOUT_SECONDS = 30;

// Starts `program` (looked up on PATH when it has no slash) with `args`,
// stdin /dev/null, stdout and stderr captured through pipes, SIGPIPE at its
// default action, in a process group of its own. Returns once the child has
// ended and been reaped; a child still running after RUN_TIMEOUT_SECONDS is
// killed with its group and reported as "timed out after 30 s". A grandchild
// that keeps the pipes open after the child exited does not hold `run` up.
RunResult run(const std::string& program, const std::vector<std::string>& args);

// How a run ended, for a caller that must tell "the tool said no" from "I
// could not tell": `failed` only when the child ran to its end and did not
// exit with 0; `unknown` when it could not be started, outlived its bound, or
// its output or exit could not be read.
enum class RunEnd { succeeded, failed, unknown };

struct BoundedRun {
  RunEnd end = RunEnd::unknown;
  RunResult result;  // as `run` gives it
};

// `run` with a bound of its own instead of RUN_TIMEOUT_SECONDS.
BoundedRun run_within(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds bound);

// Starts `program` with the daemon's own standard input and error, that
// standard error as its standard output too (so that both follow a rotation
// of the log file), its environment with `env_overrides` ("NAME=value",
// replacing a variable of that name) and SIGPIPE at its default action, and
// waits for it without a bound. The result is the wait status, or os_error of
// why it could not be started.
Result<int> run_attached(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env_overrides = {});

}  // namespace zelto
