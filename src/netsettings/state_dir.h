// STATE_DIR: everything the daemon writes, reads and runs from lies there, so
// it must be root's own directory, and what is read from it must not be
// something planted to block or redirect the read.
#pragma once

#include <cstddef>
#include <string>

#include "result.h"

namespace zelto {

// The most the daemon reads of a file in STATE_DIR.
inline constexpr std::size_t STATE_DIR_FILE_LIMIT = 1024 * 1024;

// A file of STATE_DIR, read so that nothing planted there can block or
// redirect the read. A symbolic link (ELOOP), anything but a regular file
// (EINVAL) and a file over STATE_DIR_FILE_LIMIT bytes (EFBIG) hold nothing of
// ours: like a missing file (ENOENT) they fail with the kind `absent`. Any
// other error is "could not tell" (out of descriptors, say): kind `failed`.
Result<std::string> read_state_dir_file(const char* path);

// read_state_dir_file as UTF-8 text; invalid bytes give "stream did not
// contain valid UTF-8".
Result<std::string> read_state_dir_text(const char* path);

// STATE_DIR as "up " requires it before anything is written or read there:
// a directory (not a link) owned by root. The error is os_error of ELOOP,
// EEXIST, EPERM or of the failing lstat (kind `absent` when there is no
// STATE_DIR).
Status check_state_dir();

// Creates STATE_DIR (and its missing parents, mode 0755, never wider for a
// moment) unless it is there, checks it with check_state_dir and gives it
// mode 0755.
Status prepare_state_dir();

}  // namespace zelto
