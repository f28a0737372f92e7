/*
 * Runs the readers of state_dir.h on real files, links, pipes and directories and checks the
 * bytes, the error text or the error kind they give back. Each test works in its own temporary
 * directory, made before it and removed after it. The readers take their path from the caller, so
 * none of this touches STATE_DIR.
 */
#include "netsettings/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/os_error.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

class ReadStateDirFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fd test XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer itself, so dir_ may be set only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  void write(const char* name, const std::string& bytes) const { std::ofstream(dir_ / name) << bytes; }
  // Folds value and error into one string; the "ok: " prefix keeps a file whose bytes happen to
  // read like an error text from passing for that error.
  std::string read(const char* name) const {
    const Result<std::string> r = read_state_dir_file(path(name).c_str());
    return r.ok() ? "ok: " + r.value() : r.error();
  }

  fs::path dir_;
};

TEST_F(ReadStateDirFile, reads_a_regular_file_up_to_the_limit_whole) {
  write("name", "utun7\n");
  EXPECT_EQ(read("name"), "ok: utun7\n");
  // Exactly at the limit, the largest size accepted, since the reader refuses only what is
  // greater.
  const std::string largest(STATE_DIR_FILE_LIMIT, 'x');
  write("largest", largest);
  EXPECT_EQ(read("largest"), "ok: " + largest);
}

TEST_F(ReadStateDirFile, refuses_what_could_block_or_redirect_the_read) {
  write("target", "elsewhere");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a plain open would block for ever
  fs::create_directory(path("dir"));
  write("large", std::string(STATE_DIR_FILE_LIMIT + 1, 'x'));
  EXPECT_EQ(read("missing"), os_error(ENOENT));
  EXPECT_EQ(read("link"), os_error(ELOOP));
  // The pipe opens at once because of O_NONBLOCK and then fails the same regular-file test that
  // stops the directory.
  EXPECT_EQ(read("fifo"), os_error(EINVAL));
  EXPECT_EQ(read("dir"), os_error(EINVAL));
  EXPECT_EQ(read("large"), os_error(EFBIG));
}

TEST_F(ReadStateDirFile, a_refused_or_missing_file_is_absent_and_any_other_error_failed) {
  write("target", "elsewhere");
  fs::create_symlink(path("target"), path("link"));
  fs::create_directory(path("dir"));
  write("large", std::string(STATE_DIR_FILE_LIMIT + 1, 'x'));
  write("file", "x");
  for (const char* name : {"missing", "link", "dir", "large"}) {
    EXPECT_EQ(read_state_dir_file(path(name).c_str()).error_kind(), ErrorKind::absent) << name;
  }
  // A path through a regular file (ENOTDIR) says nothing about whether a record is there.
  const Result<std::string> through_file = read_state_dir_file(path("file/name").c_str());
  EXPECT_EQ(through_file.error(), os_error(ENOTDIR));
  EXPECT_EQ(through_file.error_kind(), ErrorKind::failed);
}

TEST_F(ReadStateDirFile, text_must_be_utf8) {
  // The byte 0xFF occurs nowhere in UTF-8. read_state_dir_file would hand it over as it is; only
  // the text variant refuses it.
  write("name", "utun\xFF\n");
  const Result<std::string> r = read_state_dir_text(path("name").c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace zelto
