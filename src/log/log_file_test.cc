/*
 * Checks the two decisions behind a log rotation: whether a name reaches a file not yet looked at,
 * and whether the log may go into that file. Both work on stat structures filled in memory, so no
 * file is made and the root-owned cases need no root. Each test walks a table and prints the
 * values of a row that fails.
 */
#include "log/log_file.h"

#include <gtest/gtest.h>

#include <optional>

namespace zelto {
namespace {

// Device and inode together are a file's identity; log_file_replaced reads nothing else.
struct stat file_status(dev_t dev, ino_t ino) {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_mode = S_IFREG | 0640;
  return st;
}

TEST(LogFileReplaced, only_another_file_than_the_one_written_and_the_one_refused_last) {
  const struct stat writing = file_status(1, 10);
  // Inode numbers are unique only within one device, so number 10 on device 2 must count as
  // another file.
  const struct stat same_number_other_disk = file_status(2, 10);
  const struct stat rotated_in = file_status(1, 11);
  const struct {
    std::optional<struct stat> named;
    std::optional<struct stat> refused;
    bool replaced;
  } cases[] = {
      {std::nullopt, std::nullopt, false},  // renamed away, nothing new yet
      {writing, std::nullopt, false},
      {rotated_in, std::nullopt, true},
      {same_number_other_disk, std::nullopt, true},
      {rotated_in, rotated_in, false},  // refused once already
      {rotated_in, same_number_other_disk, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_file_replaced(writing, c.named, c.refused), c.replaced)
        << (c.named ? c.named->st_ino : 0) << " refused " << (c.refused ? c.refused->st_ino : 0);
  }
}

// The link count starts at 1 because may_log_into refuses every other count.
struct stat status_of(uid_t uid, gid_t gid, mode_t mode, nlink_t links = 1) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = mode;
  st.st_nlink = links;
  return st;
}

TEST(MayLogInto, a_regular_file_of_roots_alone_with_one_name_in_a_directory_of_roots_alone) {
  // Every refused row keeps this directory or this file and varies the other, so a failure points
  // to one side.
  const struct stat logs_dir = status_of(0, 0, S_IFDIR | 0755);
  const struct stat new_log = status_of(0, 0, S_IFREG | 0640);
  const struct {
    struct stat directory;
    struct stat file;
    bool allowed;
  } cases[] = {
      {logs_dir, new_log, true},
      {status_of(0, 0, S_IFDIR | 0775), status_of(0, 0, S_IFREG | 0660), true},  // wheel may write
      {status_of(0, 80, S_IFDIR | 0775), new_log, false},                        // admin may swap the file
      {status_of(501, 20, S_IFDIR | 0755), new_log, false},
      {status_of(0, 0, S_IFDIR | 01777), new_log, false},
      {logs_dir, status_of(501, 20, S_IFREG | 0640), false},
      {logs_dir, status_of(0, 0, S_IFREG | 0666), false},
      {logs_dir, status_of(0, 80, S_IFREG | 0660), false},
      {logs_dir, status_of(0, 0, S_IFREG | 0640, 2), false},  // a hard link to another of root's files
      {logs_dir, status_of(0, 0, S_IFIFO | 0640), false},
      {logs_dir, status_of(0, 0, S_IFDIR | 0755), false},
      {status_of(0, 0, S_IFREG | 0755), new_log, false},
  };
  for (const auto& c : cases) {
    // std::oct stays set for the rest of the message, so the ids print in octal too: 501 shows as
    // 765 and 80 as 120.
    EXPECT_EQ(may_log_into(c.directory, c.file), c.allowed)
        << std::oct << c.directory.st_mode << " " << c.directory.st_uid << ":" << c.directory.st_gid << " / "
        << c.file.st_mode << " " << c.file.st_uid << ":" << c.file.st_gid << " links " << c.file.st_nlink;
  }
}

}  // namespace
}  // namespace zelto
