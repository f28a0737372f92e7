#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netsettings/state.h"

namespace zelto {

// Service names from `networksetup -listallnetworkservices` output: the first
// line is a legend; a leading run of "*" marks a disabled service.
std::vector<std::string> parse_service_list(std::string_view listing);

// The saved-value form of a `-getdnsservers` or `-getsearchdomains` answer:
// "Empty" for one that says there "aren't any", else its words joined by
// single blanks.
std::string saved_dns_value(std::string_view answer);

// The networksetup arguments that give a service back its saved value:
// "-setdnsservers" (or "-setsearchdomains"), the service, then the value's
// words or else "Empty". A word beginning with "-" would be read as an option
// and is left out.
std::vector<std::string> restore_dns_args(const std::string& service, std::string_view saved_value);
std::vector<std::string> restore_search_args(const std::string& service, std::string_view saved_value);

// False for a name holding a C0 control character (TAB, LF and 0x1F among
// them): STATE_FILE could not give it back whole, and a crafted name could
// stand in for another service's record.
bool storable_service_name(std::string_view service);

// The DNS entries of a configuration as macOS takes them: an entry that parses
// as an IPv4 or IPv6 address is a server; any other that is a host name
// (letters, digits, hyphens and dots, at most 253 characters, no label over
// 63, not beginning with "-") is a search domain; the rest are dropped. Both
// keep the configuration's order.
struct DnsSettings {
  std::vector<std::string> servers = {};
  std::vector<std::string> search_domains = {};

  bool empty() const { return servers.empty() && search_domains.empty(); }
  bool operator==(const DnsSettings&) const = default;
};
DnsSettings classify_dns_entries(const std::vector<std::string>& entries);

bool is_host_name(std::string_view text);

// The listed services that `set_dns` changes, in listing order: each once, and
// none that `saved` already holds or whose name cannot be stored.
std::vector<std::string> services_to_change(const std::vector<std::string>& listed, const DnsBackup& saved);

// Gives the network services that `services_to_change` picks (against
// state.dns_backup when `entries` hold servers, else state.search_backup) the
// servers and search domains of `entries` (classify_dns_entries): queries
// each service's own servers and search domains, whichever it is about to
// change, records them in state.dns_backup and state.search_backup and in one
// save_state, and only once that record is on disk runs, service by service,
// `-setdnsservers` and then `-setsearchdomains`. A kind the entries do not hold
// is neither queried nor changed; entries with neither run nothing. When the
// record cannot be saved, nothing changes, `state` is as it was, and the error
// of save_state comes back.
Status set_dns(const std::vector<std::string>& entries, SavedState& state);
// set_dns over a listing already made.
Status set_dns(const std::vector<std::string>& entries, SavedState& state, const std::vector<std::string>& listed);

// The services as `networksetup -listallnetworkservices` lists them now;
// none when the listing fails.
std::vector<std::string> network_services();

// True when a `-getdnsservers` or `-getsearchdomains` answer lists exactly
// `values`, in order.
bool shows_values(std::string_view answer, const std::vector<std::string>& values);

// Sets the servers and the search domains of `entries` again on each service
// that `state` saved them for, that is still listed and whose answer no longer
// shows them (macOS's own daemons may have put a service's settings back). A
// service whose query fails is left alone; `state` is never changed. The
// services set again, in listing order.
std::vector<std::string> reapply_dns(const std::vector<std::string>& entries, const SavedState& state,
                                     const std::vector<std::string>& listed);

}  // namespace zelto
