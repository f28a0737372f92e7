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
// "-setdnsservers", the service, then the value's words or else "Empty". A
// word beginning with "-" would be read as an option and is left out.
std::vector<std::string> restore_dns_args(const std::string& service, std::string_view saved_value);

// False for a name holding TAB, CR or LF: STATE_FILE could not give it back
// whole, and a crafted name could stand in for another service's record.
bool storable_service_name(std::string_view service);

// The listed services that `set_dns` changes, in listing order: each once, and
// none that `saved` already holds or whose name cannot be stored.
std::vector<std::string> services_to_change(const std::vector<std::string>& listed, const DnsBackup& saved);

// The servers that may reach networksetup: one beginning with "-" would be
// read as an option.
std::vector<std::string> usable_dns_servers(const std::vector<std::string>& servers);

// Points the network services that `services_to_change` picks at the usable
// `servers`: queries them all, records their saved values in state.dns_backup
// and in one save_state, and changes them only once that record is on disk.
// When it cannot be saved, nothing changes, those entries leave
// state.dns_backup again, and the error of save_state comes back.
Status set_dns(const std::vector<std::string>& servers, SavedState& state);
// set_dns over a listing already made.
Status set_dns(const std::vector<std::string>& servers, SavedState& state, const std::vector<std::string>& listed);

// The services as `networksetup -listallnetworkservices` lists them now;
// none when the listing fails.
std::vector<std::string> network_services();

// True when a `-getdnsservers` answer lists exactly `servers`, in order.
bool shows_servers(std::string_view answer, const std::vector<std::string>& servers);

// Sets the usable `servers` again on each service of `saved` that is still
// listed and whose answer no longer shows them (macOS's own daemons may have
// put a service's servers back). A service whose query fails is left alone;
// `saved` is never changed. The services set again, in listing order.
std::vector<std::string> reapply_dns(const std::vector<std::string>& servers, const DnsBackup& saved,
                                     const std::vector<std::string>& listed);

}  // namespace zelto
