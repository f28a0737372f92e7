/*
 * Checks the rules by which root accepts a file to start, from a single stat result up to the
 * lookup over a list of directories. The lower tests feed made-up stat results or header text to
 * the pure functions, so they need neither root nor files. The upper ones build real directories
 * and run the same rules through lstat, readlink and read. Two scoped directory types supply the
 * opposite surroundings, one that only root can write and one open to everyone, and remove them
 * when a test ends.
 */
#include "exec/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fd.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// A directory that only root controls, as the tools' own are, so that what
// decides is the file put into it. /tmp is anyone's, so it lives in /run.
class RootsDir {
 public:
  RootsDir() {
    std::string tmpl = "/run/zelto-tool-test.XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so the name is copied only after it succeeds.
    // Without root, or when the directory can't be made, path_ stays empty, which made() reports
    // and the tests answer by skipping.
    if (::geteuid() == 0 && ::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~RootsDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  RootsDir(const RootsDir&) = delete;
  RootsDir& operator=(const RootsDir&) = delete;
  bool made() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Anyone's directory, as /opt/homebrew/bin is its user's.
class OpenDir {
 public:
  OpenDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelto-tool-test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    // mkdtemp makes the directory with mode 0700, which under root would be root's alone. Opening
    // it to 0777 makes the directory itself fail the check, whoever runs the tests.
    fs::permissions(path_, fs::perms(0777));
  }
  ~OpenDir() { fs::remove_all(path_); }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces whatever the file held, so a test can rewrite one path. The temporary stream is closed
// at the end of its statement, so the text is on file before anything reads it. The mode is set
// outright because the umask would otherwise shape it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

// `mode` carries the file type as well as the permission bits, as st_mode does; the fields not set
// here stay zero.
struct stat status_of(uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = mode;
  return st;
}

// Group write is judged together with the group: 0775 passes with gid 0 and fails with gid 80,
// while gid 80 with 0755 passes because the group's write bit is clear.
TEST(OnlyRootCanWrite, is_true_for_roots_own_files_that_only_root_or_wheel_can_write) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool expected;
  };
  const Case cases[] = {
      {0, 0, S_IFREG | 0755, true},
      {0, 80, S_IFDIR | 0755, true},  // any group that can only read
      {0, 0, S_IFDIR | 0775, true},   // wheel may write
      {0, 0, S_IFREG | 0555, true},
      {0, 80, S_IFDIR | 0775, false},  // admin may write
      {0, 0, S_IFDIR | 0757, false},   // others may write
      {0, 0, S_IFDIR | 01777, false},  // sticky does not help: anyone can add a file
      {0, 20, S_IFREG | 0722, false},
      {501, 0, S_IFREG | 0755, false},  // a user's own file, even read-only for the rest
      {501, 80, S_IFDIR | 0555, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_root_can_write(status_of(c.uid, c.gid, c.mode)), c.expected)
        << c.uid << ":" << c.gid << " " << std::oct << c.mode;
  }
}

TEST(WalkOnlyRootControls, needs_every_directory_and_the_file_reached_to_be_roots_alone) {
  const struct stat root_dir = status_of(0, 0, S_IFDIR | 0755);
  const struct stat wheel_dir = status_of(0, 0, S_IFDIR | 0775);
  const struct stat users_dir = status_of(501, 80, S_IFDIR | 0755);
  const struct stat admins_dir = status_of(0, 80, S_IFDIR | 0775);
  const struct stat open_dir = status_of(0, 0, S_IFDIR | 01777);
  const struct stat root_link = status_of(0, 0, S_IFLNK | 0755);
  // Owner and mode would both fail this entry if it were judged like a directory. It passes in the
  // middle of a walk only because links are skipped before that check.
  const struct stat users_link = status_of(501, 20, S_IFLNK | 0777);
  const struct stat root_file = status_of(0, 0, S_IFREG | 0755);
  const struct stat users_file = status_of(501, 20, S_IFREG | 0755);
  const struct stat open_file = status_of(0, 0, S_IFREG | 0757);
  // Root's and writable by root alone, so only its type can make the walk fail.
  const struct stat device = status_of(0, 0, S_IFCHR | 0644);
  struct Case {
    const char* name;
    std::vector<struct stat> walk;
    bool expected;
  };
  const Case cases[] = {
      {"root's file in root's directories", {root_dir, root_dir, root_file}, true},
      {"a directory that wheel may write", {root_dir, wheel_dir, root_file}, true},
      {"a link in root's directory to root's file", {root_dir, root_dir, root_link, root_dir, root_file}, true},
      {"a link that a user owns, in root's directory", {root_dir, root_dir, users_link, root_dir, root_file}, true},
      {"a link in a user's directory to root's file", {root_dir, users_dir, root_link, root_dir, root_file}, false},
      {"root's file in a directory that admin may write", {root_dir, admins_dir, root_file}, false},
      {"root's file in a directory anyone may write", {root_dir, open_dir, root_file}, false},
      {"a link's target below a user's directory", {root_dir, root_dir, root_link, users_dir, root_file}, false},
      {"root's file under a user's directory higher up", {root_dir, users_dir, root_dir, root_file}, false},
      {"a user's file", {root_dir, root_dir, users_file}, false},
      {"root's file that anyone may write", {root_dir, root_dir, open_file}, false},
      {"a directory reached", {root_dir, root_dir}, false},
      {"a device reached", {root_dir, root_dir, device}, false},
      {"a link left unfollowed", {root_dir, root_dir, root_link}, false},
      {"a file on the way", {root_dir, root_file, root_file}, false},
      {"nothing looked at", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_only_root_controls(c.walk), c.expected) << c.name;
}

TEST(Tool, takes_a_system_file_through_its_links) {
  // /bin/sh: root's on every system, and a symbolic link on some.
  EXPECT_TRUE(root_controls("/bin/sh"));
  // "/nonexistent/sh" fails at lstat, which passes the candidate over instead of ending the
  // search. The answer is the text as joined, "/bin/sh", even where that is a link.
  EXPECT_EQ(first_root_controlled_file({"/nonexistent", "/bin"}, "sh"), "/bin/sh");
}

TEST(Tool, passes_over_a_file_in_a_directory_others_can_write) {
  OpenDir dir;
  const fs::path brew = dir.path();
  // The interpreter is one root controls, so the directory is what rules the file out.
  write_file(brew / "wg", "#!/bin/sh\n");

  EXPECT_FALSE(root_controls((brew / "wg").string()));
  EXPECT_EQ(first_root_controlled_file({brew.string()}, "wg"), "wg");
}

TEST(Tool, passes_over_a_link_to_a_system_file_in_a_directory_others_can_write) {
  // Its owner could turn the link elsewhere between the check and the start.
  OpenDir dir;
  const fs::path brew = dir.path();
  fs::create_symlink("/bin/sh", brew / "sh");

  // The walk holds the open directory before the link, so it fails although the link leads to
  // root's file.
  EXPECT_FALSE(root_controls((brew / "sh").string()));
  EXPECT_EQ(first_root_controlled_file({brew.string(), "/bin"}, "sh"), "/bin/sh");
}

TEST(Tool, follows_relative_links_and_dot_dot_as_the_system_does) {
  // Through /bin, a link on merged systems, and back up with "..".
  EXPECT_TRUE(root_controls("/usr/../bin/sh"));
  // Empty names and "." are dropped, which leaves usr, bin and sh to look up.
  EXPECT_TRUE(root_controls("//usr/./bin/sh"));
  // A relative path is refused before any lstat, since the walk has to start at "/".
  EXPECT_FALSE(root_controls("bin/sh"));
  EXPECT_FALSE(root_controls("/usr/bin/zelto-no-such-tool"));
  // Each directory here may be root's, but the walk has to end on a regular file.
  EXPECT_FALSE(root_controls("/usr/bin"));
}

TEST(InterpreterOf, reads_the_hash_bang_line_as_the_kernel_does) {
  using Kind = Interpreter::Kind;
  struct Case {
    const char* head;
    Kind kind;
    const char* path;
  };
  // Blanks before the path are skipped and the next blank ends it, so "#! \t/opt/homebrew/bin/bash
  // -e" gives the path without "-e". A relative name such as "bash" still counts as named here;
  // root_controls is what refuses it later.
  const Case cases[] = {
      {"\x7f" "ELF\x02\x01", Kind::none, ""},
      {"\xcf\xfa\xed\xfe", Kind::none, ""},
      {"", Kind::none, ""},
      {"# a comment\n", Kind::none, ""},
      {"#!/bin/sh\necho\n", Kind::named, "/bin/sh"},
      {"#! \t/opt/homebrew/bin/bash -e\n", Kind::named, "/opt/homebrew/bin/bash"},
      {"#!/usr/bin/env bash\n", Kind::named, "/usr/bin/env"},
      {"#!bash\n", Kind::named, "bash"},
      {"#!\n", Kind::unknown, ""},
      {"#!   \n", Kind::unknown, ""},
      {"#!/bin/sh", Kind::unknown, ""},  // the line does not end within what was read
  };
  for (const Case& c : cases) {
    const Interpreter got = interpreter_of(c.head);
    EXPECT_EQ(got.kind, c.kind) << c.head;
    EXPECT_EQ(got.path, c.path) << c.head;
  }
}

TEST(RootMayStart, a_script_counts_only_when_root_controls_its_interpreter_and_that_is_no_script) {
  RootsDir roots;
  if (!roots.made()) GTEST_SKIP() << "needs root and /run";
  OpenDir users;
  write_file(users.path() / "bash", "\x7f" "ELF");
  ASSERT_EQ(::chown((users.path() / "bash").c_str(), 501, 20), 0);  // a user's, as Homebrew's are
  // Root controls this file, so as an interpreter it fails only the last check, that its own head
  // must not begin with "#!".
  write_file(roots.path() / "wrapper", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  // In the last case "#!/bin/sh" takes 9 bytes and the blanks 512 more, so the line end falls
  // outside the 512 bytes read and the interpreter is unknown.
  const Case cases[] = {
      {"a binary", "\x7f" "ELF\x02\x01\x01", true},
      {"a script of a system shell", "#!/bin/sh\nexit 0\n", true},
      {"a script of an interpreter in a user's directory", "#!" + (users.path() / "bash").string() + "\nexit 0\n", false},
      {"a script of an interpreter that is a script", "#!" + (roots.path() / "wrapper").string() + "\nexit 0\n", false},
      {"a script of a missing interpreter", "#!" + (roots.path() / "none").string() + "\n", false},
      {"a script of a relative interpreter", "#!bin/sh\n", false},
      {"a hash bang without a path", "#!\n", false},
      {"a hash bang line too long to read", "#!/bin/sh" + std::string(INTERPRETER_LINE_MAX, ' ') + "\n", false},
  };
  for (const Case& c : cases) {
    write_file(roots.path() / "wg", c.text);
    // Establishes that the script itself passes, so a refusal on the next line can only come from
    // its interpreter line.
    ASSERT_TRUE(root_controls((roots.path() / "wg").string())) << c.name;
    EXPECT_EQ(root_may_start((roots.path() / "wg").string()), c.expected) << c.name;
  }
}

TEST(Tool, passes_over_a_script_whose_interpreter_a_user_controls) {
  RootsDir roots;
  if (!roots.made()) GTEST_SKIP() << "needs root and /run";
  OpenDir users;
  write_file(users.path() / "bash", "\x7f" "ELF");
  ASSERT_EQ(::chown((users.path() / "bash").c_str(), 501, 20), 0);  // a user's, as Homebrew's are
  write_file(roots.path() / "wg", "#!" + (users.path() / "bash").string() + "\n");

  EXPECT_EQ(first_root_controlled_file({roots.path().string()}, "wg"), "wg");
  // Only the script's text changes between the two lookups, so the interpreter alone turns the
  // answer from the bare name into the full path.
  write_file(roots.path() / "wg", "#!/bin/sh\n");
  EXPECT_EQ(first_root_controlled_file({roots.path().string()}, "wg"), (roots.path() / "wg").string());
}

}  // namespace
}  // namespace zelto
