// Running external programs and locating the WireGuard tools.
#pragma once

#include <sys/stat.h>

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

// The file to start for a WireGuard tool: the first of TOOLS_DIR/name,
// /opt/homebrew/bin/name and /usr/local/bin/name that only root controls
// (`root_controls`), else `name` itself for a PATH lookup. The result is the
// candidate as written, links unresolved, so that the started program's
// command line names what `pkill -f` looks for.
std::string tool(const std::string& name);

// The lookup behind `tool`, over any list of directories.
std::string first_root_controlled_file(const std::vector<std::string>& dirs, const std::string& name);

// The verdict on a walk: the lstat result of every entry met while resolving
// an absolute path from "/" down, in order: each directory passed through
// (entered once, so the directory that holds any later entry is in the walk
// before it), each symbolic link followed, and last the entry reached. True
// when every directory is one that only root can write, and the entry reached
// is a regular file that only root can write. A link's own owner does not
// matter: its target cannot be changed, only the link replaced, and that needs
// write access to its directory. An empty walk, or one that ends anywhere but
// on a regular file (a link left unfollowed, say), is false.
bool walk_only_root_controls(const std::vector<struct stat>& walk);

// True when nobody but root can change what `path` names: `path` is absolute
// and its walk (looked at with lstat from "/" down, links followed by hand,
// at most 32 of them) passes `walk_only_root_controls`. Between this check
// and a start by the same text, only root can then change which file that
// text reaches or what the file holds. An entry that cannot be looked at
// fails the check.
bool root_controls(const std::string& path);

// Starts `program` with the daemon's own standard streams, its environment
// with `env_overrides` ("NAME=value", replacing a variable of that name) and
// SIGPIPE at its default action, and waits for it without a bound. The result
// is the wait status, or os_error of why it could not be started.
Result<int> run_attached(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env_overrides = {});

}  // namespace zelto
