// The log file through a rotation. launchd opens LOG_FILE as the daemon's
// standard error once, when it starts the daemon; newsyslog later renames it
// and puts a new, empty file in its place. Left alone, the daemon would write
// on into the renamed copy until its next start, and stopping it to move on
// would take a tunnel down. So when standard error is the file LOG_FILE names
// at start-up, each line first looks whether that name now reaches another
// file, and moves standard error there if only root can have put it there.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "log/log.h"

namespace zelto {

// Whether LOG_FILE now names another file than the one standard error writes
// to (`named`: its lstat, none when nothing could be seen), and not the one
// refused last, so that each new file is looked at once.
bool log_file_replaced(const struct stat& writing, const std::optional<struct stat>& named,
                       const std::optional<struct stat>& refused);

// Whether the daemon may write its log into `file`, found in `directory`:
// both only root's to change, the file a regular file with no second name (a
// hard link would let the lines land in another of root's files).
bool may_log_into(const struct stat& directory, const struct stat& file);

// Call once, before the first line: from then on the log moves with each
// rotation of LOG_FILE if standard error is that file now, and never otherwise.
void watch_log_rotation();

struct LogNote {
  LogLevel level;
  std::string text;
};

// Before each line: moves standard error to a new LOG_FILE that may be
// written. Returns what to log about a move or a refusal, once each.
std::optional<LogNote> move_to_new_log_file();

}  // namespace zelto
