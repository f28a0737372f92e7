// Reading the output of `route -n monitor`.
#pragma once

#include <string_view>

namespace zelto {

// True for a line that reports a change of the routing table: it begins with
// "RTM_", but not "RTM_GET" (answers to route queries, our own among them,
// and their variants such as RTM_GET2) nor "RTM_MISS" (failed lookups that
// ordinary traffic causes all the time).
bool is_route_event(std::string_view line);

}  // namespace zelto
