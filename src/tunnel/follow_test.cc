#include "tunnel/follow.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

TEST(FollowRecord, GatewayLineThenOneServerPerLine) {
  struct Case {
    FollowRecord record;
    std::string bytes;
  };
  const Case cases[] = {
      {{"", {}}, "\n"},
      {{"192.0.2.1", {}}, "192.0.2.1\n"},
      {{"fe80::1%en0", {"10.8.0.1", "fd00::1"}}, "fe80::1%en0\n10.8.0.1\nfd00::1\n"},
      {{"", {""}}, "\n\n"},  // an empty server entry stays one
      {{"192.0.2.1", {"10.8.0.1", "", "a b"}}, "192.0.2.1\n10.8.0.1\n\na b\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_follow_record(c.record), c.bytes);
    EXPECT_EQ(parse_follow_record(c.bytes), c.record) << c.bytes;
  }
}

TEST(FollowRecord, MissingOrBrokenContentGivesAnEmptyRecord) {
  EXPECT_EQ(parse_follow_record(""), FollowRecord{});
  EXPECT_EQ(parse_follow_record("192.0.2.1\n\xC3"), FollowRecord{});
  EXPECT_EQ(parse_follow_record("192.0.2.1\r\n10.8.0.1\r\n"), (FollowRecord{"192.0.2.1", {"10.8.0.1"}}));
}

}  // namespace
}  // namespace zelto
