// A long-lived child whose standard output the daemon reads as it comes,
// without ever blocking on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fd.h"
#include "result.h"

namespace zelto {

// Owns one running child and the read end of its standard output. The child
// gets /dev/null as standard input and standard error, SIGPIPE at its default
// action and a process group of its own; the read end is close-on-exec and
// non-blocking. Whoever holds a Child ends and reaps it: `end`, or the
// destructor, always leaves no zombie behind. Its start, a failed start and
// its end are logged with the argument vector, and the end with how it ended
// and how long the child ran.
class Child {
 public:
  // Starts `program` (looked up on PATH when it has no slash) with `args`;
  // the error is os_error of the step that failed.
  static Result<Child> start(const std::string& program, const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  // The descriptor to poll for POLLIN.
  int output() const { return out_.get(); }
  // Appends what has arrived to `sink` without blocking; false once the
  // output has ended (end of file or a read error).
  bool read_available(std::string& sink);
  // Kills the child's group (SIGKILL: nothing of it needs a clean end) and
  // reaps the child; a child that had ended by itself is logged as a warning.
  // Does nothing once it has ended.
  void end();

 private:
  Child(pid_t pid, UniqueFd out, std::string command)
      : pid_(pid), out_(std::move(out)), command_(std::move(command)), started_(std::chrono::steady_clock::now()) {}

  bool has_ended_by_itself() const;

  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, std::string command);

  pid_t pid_ = -1;
  UniqueFd out_;
  bool output_ended_ = false;  // end of file seen: the child is on its way out
  std::string command_;        // as the log shows it
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zelto
