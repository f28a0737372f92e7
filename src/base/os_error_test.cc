/*
 * Checks how errno numbers map to error kinds and what the error text looks like, then how an
 * Error built by hand behaves.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelto {
namespace {

TEST(ErrnoError, only_a_missing_entry_is_absent) {
  EXPECT_EQ(errno_error(ENOENT).kind, ErrorKind::absent);
  for (const int err : {EACCES, ENOTDIR, ELOOP, EMFILE, EIO})
    EXPECT_EQ(errno_error(err).kind, ErrorKind::failed) << err;
}

TEST(ErrnoError, the_text_is_the_message_and_the_number) {
  EXPECT_EQ(errno_error(ENOENT).text, os_error(ENOENT));
  EXPECT_TRUE(os_error(ENOENT).ends_with(" (os error " + std::to_string(ENOENT) + ")"));
}

TEST(ErrorConstruction, a_text_alone_is_a_failure) {
  const Error error{"wireguard-go не смог создать интерфейс"};
  EXPECT_EQ(error.kind, ErrorKind::failed);
  // An Error converts to a Status without a cast, and both its kind and its text must come
  // through.
  const Status status = Error{"x", ErrorKind::unknown};
  EXPECT_EQ(status.error_kind(), ErrorKind::unknown);
  EXPECT_EQ(status.failure().text, "x");
}

}  // namespace
}  // namespace zelto
