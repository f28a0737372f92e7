// What `run`, `run_attached` and `Child` share to start a program.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace zelto {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The daemon ignores SIGPIPE; its children must not inherit that. Its worker
// threads block the stop signals, which only the loop takes; a child started
// from one of them must not inherit that mask either. A group of its own lets
// a child be killed with its descendants.
inline int prepare_attributes(posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults)) return rc;
  sigset_t none;
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
  if (int rc = posix_spawnattr_setpgroup(&attr, 0)) return rc;
  return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// SIGKILL to the child's group (it has one of its own, see above) and to the
// child, then waits for the child. Called before the child is reaped, so the
// group and the pid are still ours. waitpid's result.
inline pid_t kill_group_and_reap(pid_t pid, int& status) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return retry_eintr([&] { return ::waitpid(pid, &status, 0); });
}

inline std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace zelto
