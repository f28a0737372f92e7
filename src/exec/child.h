// A long-lived child whose standard output the daemon reads as it comes,
// without ever blocking on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "exec/fd.h"
#include "result.h"

namespace zelto {

// Owns one running child and the read end of its standard output. The child
// gets /dev/null as standard input and standard error, SIGPIPE at its default
// action and a process group of its own; the read end is close-on-exec and
// non-blocking. Whoever holds a Child ends and reaps it: `end`, or the
// destructor, always leaves no zombie behind.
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
  // reaps the child. Does nothing once it has ended.
  void end();

 private:
  Child(pid_t pid, UniqueFd out) : pid_(pid), out_(std::move(out)) {}

  pid_t pid_ = -1;
  UniqueFd out_;
};

}  // namespace zelto
