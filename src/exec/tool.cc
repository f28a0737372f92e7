#include "exec/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "base/fd.h"
#include "paths.h"

namespace zelto {

bool walk_only_root_controls(const std::vector<struct stat>& walk) {
  if (walk.empty()) return false;
  for (std::size_t i = 0; i + 1 < walk.size(); ++i) {
    const struct stat& st = walk[i];
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode) || !only_root_can_write(st)) return false;
  }
  const struct stat& reached = walk.back();
  return S_ISREG(reached.st_mode) && only_root_can_write(reached);
}

namespace {

// As many links as macOS follows in one lookup.
constexpr int MAX_LINKS = 32;

// The names of `path` from first to last, without empty ones and ".".
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = slash + 1;
  }
  return names;
}

std::string parent_of(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

std::optional<std::string> link_text(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Resolves `path` as the kernel would, one entry at a time and never through
// a link, recording what lstat saw of each entry (see walk_only_root_controls).
// Nothing when an entry cannot be looked at or there are too many links.
std::optional<std::vector<struct stat>> walk_of(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<struct stat> walk(1);
  if (::lstat("/", &walk.back()) != 0) return std::nullopt;
  std::vector<std::string> pending = names_of(path);
  std::reverse(pending.begin(), pending.end());
  std::string dir = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {  // the parent of a directory reached without links was walked already
      dir = parent_of(dir);
      continue;
    }
    std::string entry = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    walk.push_back(st);
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> target = link_text(entry);
      if (!target || ++links > MAX_LINKS) return std::nullopt;
      if (target->starts_with('/')) {
        dir.clear();  // assigning a literal here trips a false -Wrestrict in GCC 12 at -O3
        dir.push_back('/');
      }
      std::vector<std::string> names = names_of(*target);
      pending.insert(pending.end(), names.rbegin(), names.rend());
    } else if (!pending.empty()) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      dir = std::move(entry);
    }
  }
  return walk;
}

}  // namespace

// Root runs what it finds: a file that anyone else could replace, or put into
// a directory on its way, would let that user run code as root. The walk
// covers the text as written as well as where its links lead, since the
// program is started by that text and the kernel resolves it again then.
bool root_controls(const std::string& path) {
  const std::optional<std::vector<struct stat>> walk = walk_of(path);
  return walk && walk_only_root_controls(*walk);
}

Interpreter interpreter_of(std::string_view head) {
  if (!head.starts_with("#!")) return {};
  const std::size_t line_end = head.find('\n');
  if (line_end == std::string_view::npos) return {Interpreter::Kind::unknown, {}};
  std::string_view line = head.substr(2, line_end - 2);
  const std::size_t path_start = line.find_first_not_of(" \t");
  if (path_start == std::string_view::npos) return {Interpreter::Kind::unknown, {}};
  line.remove_prefix(path_start);
  return {Interpreter::Kind::named, std::string(line.substr(0, line.find_first_of(" \t")))};
}

namespace {

// The first bytes of `path`, as many as the kernel looks at for a "#!" line.
std::optional<std::string> head_of(const std::string& path) {
  const UniqueFd fd = open_cloexec(path.c_str(), O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  std::string head(INTERPRETER_LINE_MAX, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), head.data() + filled, head.size() - filled); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

}  // namespace

// The kernel starts a script's interpreter as root too, so that file needs
// the same check; one level only, since an interpreter that is a script
// would have the kernel look further than anyone checked.
bool root_may_start(const std::string& path) {
  if (!root_controls(path)) return false;
  const std::optional<std::string> head = head_of(path);
  if (!head) return false;
  const Interpreter interpreter = interpreter_of(*head);
  if (interpreter.kind == Interpreter::Kind::none) return true;
  if (interpreter.kind == Interpreter::Kind::unknown || !root_controls(interpreter.path)) return false;
  const std::optional<std::string> interpreter_head = head_of(interpreter.path);
  return interpreter_head && !interpreter_head->starts_with("#!");
}

std::string first_root_controlled_file(const std::vector<std::string>& dirs, const std::string& name) {
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (root_may_start(candidate)) return candidate;
  }
  return name;
}

std::string tool(const std::string& name) {
  // Looked up afresh each time: a tool installed or removed meanwhile counts.
  return first_root_controlled_file({TOOLS_DIR, "/opt/homebrew/bin", "/usr/local/bin"}, name);
}

}  // namespace zelto
