#include "netsettings/route_monitor.h"

namespace zelto {

bool is_route_event(std::string_view line) {
  if (!line.starts_with("RTM_")) return false;
  for (std::string_view noise : {"RTM_GET", "RTM_MISS"}) {
    if (line.starts_with(noise) && (line.size() == noise.size() || line[noise.size()] == ':')) return false;
  }
  return true;
}

}  // namespace zelto
