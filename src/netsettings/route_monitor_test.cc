/*
 * Runs the line filter over sample monitor output, both message headers and the detail lines
 * printed around them, and expects true only where a header may announce a change.
 */
#include "netsettings/route_monitor.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

TEST(IsRouteEvent, message_type_lines_count_except_queries_and_misses) {
  struct Case {
    std::string line;
    bool event;
  };
  // Matching is by prefix from the first character: RTM_GET2 and RTM_GET_SILENT fall with RTM_GET,
  // and an indented or lower-case type is no event. A bare "RTM_" does count, so a type not known
  // here is taken as a change instead of being missed.
  const Case cases[] = {
      {"RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,HOST,DONE,STATIC>", true},
      {"RTM_DELETE: Delete Route: len 180, pid: 0, seq 0, errno 0, flags:<GATEWAY,DONE,STATIC,PRCLONING>", true},
      {"RTM_CHANGE: Change Metrics or flags: len 172, pid: 0, seq 0, errno 0, flags:<UP>", true},
      {"RTM_IFINFO: iface status change: len 112, if# 4, flags:<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST>", true},
      {"RTM_NEWADDR: address being added to iface: len 124, metric 0, flags:<UP>", true},
      {"RTM_DELADDR: address being removed from iface: len 124, metric 0, flags:<UP>", true},
      {"RTM_GET: Report Metrics: len 224, pid: 512, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>", false},
      {"RTM_MISS: Lookup failed on this address: len 92, pid: 0, seq 0, errno 0, flags:<DONE>", false},
      {"RTM_GET", false},
      {"RTM_GET2: Report Metrics: len 224", false},
      {"RTM_GET_SILENT: Report Metrics: len 224", false},
      {"RTM_", true},
      {"", false},
      {"got message of size 172 on Tue Dec 15 09:46:33 2026", false},
      {"locks:  inits: ", false},
      {"sockaddrs: <DST,GATEWAY,NETMASK>", false},
      {" default 192.0.2.1 default", false},
      {" RTM_ADD: indented", false},
      {"rtm_add: lower case", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_route_event(c.line), c.event) << c.line;
}

}  // namespace
}  // namespace zelto
