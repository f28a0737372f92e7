// Which file root may start for a tool: one that nobody but root can change,
// nor can anyone else change the interpreter it names.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// The file to start for a WireGuard tool: the first of TOOLS_DIR/name,
// /opt/homebrew/bin/name and /usr/local/bin/name that root may start
// (`root_may_start`), else `name` itself for a PATH lookup. The result is the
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

// What the kernel does with a file that begins with `head` (its first bytes,
// up to INTERPRETER_LINE_MAX of them).
struct Interpreter {
  enum class Kind {
    none,     // no "#!": the file is started itself
    named,    // "#!" and a path: the kernel starts `path` with the file
    unknown,  // "#!" with no path, or a line that does not end within head
  };
  Kind kind = Kind::none;
  std::string path;
};

// The longest "#!" line that `interpreter_of` reads to its end; macOS reads
// no more than this of it either.
inline constexpr std::size_t INTERPRETER_LINE_MAX = 512;

// The interpreter named by the "#!" line that `head` begins with, as the
// kernel reads it: blanks skipped, the path up to the next blank or line end.
Interpreter interpreter_of(std::string_view head);

// True when root may start `path` without running anything that someone
// else controls: root controls the file (`root_controls`), and a file that
// begins with "#!" names an interpreter that root controls as well and that
// is not itself a script (the kernel would start that one's interpreter in
// turn, which nobody checked). A file that cannot be read is refused.
bool root_may_start(const std::string& path);

}  // namespace zelto
