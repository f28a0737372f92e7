#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netsettings/state.h"

namespace zelto {

// Service names from `networksetup -listallnetworkservices` output: the first
// line is a legend; a leading run of "*" marks a disabled service.
std::vector<std::string> parse_service_list(std::string_view listing);

// The saved-value form of a `-getdnsservers` answer.
std::string saved_dns_value(std::string_view answer);

// The networksetup arguments that give a service back its saved value:
// "-setdnsservers", the service, then the value's words or else "Empty".
std::vector<std::string> restore_dns_args(const std::string& service, std::string_view saved_value);

std::vector<std::string> network_services();

// Points every network service not yet in state.dns_backup at `servers`.
// Each service's saved value goes into state.dns_backup and is written to
// STATE_FILE before that service is changed, so a daemon killed half-way
// still leaves a complete record.
void set_dns(const std::vector<std::string>& servers, SavedState& state);

}  // namespace zelto
