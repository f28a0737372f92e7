/*
 * Sorts monitor lines by their leading message type, case-sensitively.
 */
#include "netsettings/route_monitor.h"

namespace zelto {

bool is_route_event(std::string_view line) {
  return line.starts_with("RTM_") && !line.starts_with("RTM_GET") && !line.starts_with("RTM_MISS");
}

}  // namespace zelto
