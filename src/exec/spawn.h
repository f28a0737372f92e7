// Spawn set-up shared by the ways this daemon starts programs.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace zelto {

// File actions and attributes of one posix_spawnp call, released with it.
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

// SIGPIPE at its default action and a process group of its own; 0 or the
// error number of the call that failed.
int prepare_attributes(posix_spawnattr_t& attr);

// `program`, then `args`, then the null pointer; the pointers borrow the strings.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& args);

}  // namespace zelto
