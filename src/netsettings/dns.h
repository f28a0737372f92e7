#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/run.h"
#include "netsettings/state.h"

namespace zelto {

// Service names from `networksetup -listallnetworkservices` output: the first
// line is a legend; a leading run of "*" marks a disabled service.
std::vector<std::string> parse_service_list(std::string_view listing);

// A networksetup query (the listing, a service's servers or search domains)
// that has not ended within this bound failed: it holds up the request or the
// re-check that asked, and is asked at most twice.
inline constexpr std::chrono::seconds NETWORKSETUP_QUERY_BOUND{5};
// The pause before a failed query, or a restore that exited non-zero, is run
// once more.
inline constexpr std::chrono::milliseconds NETWORKSETUP_RETRY_PAUSE{1000};

// Which of a service's settings a query asks for.
enum class DnsKind { servers, search_domains };

// A service's servers or search domains as a query read them: the values, in
// order, none when nothing is set; or why the query failed.
using DnsAnswer = Result<std::vector<std::string>>;

// Reads a `-getdnsservers` or `-getsearchdomains` answer by its form, never by
// its words (networksetup's sentences are not documented): lines (trimmed)
// that are all numeric addresses (servers) or all host names (search domains)
// are those values; one line that is neither, not blank and not beginning
// with "**" (networksetup's error marker) means nothing is set, whatever it
// says. Anything else, and a query that did not succeed (not started, a
// non-zero exit, past its bound), is a failed query.
DnsAnswer read_dns_answer(DnsKind kind, const RunResult& query);

// The saved-value form of what a query read: "Empty" for nothing set, else
// the values joined by single blanks.
std::string saved_dns_value(const std::vector<std::string>& values);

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

// What a service answered to the queries of the kinds the tunnel sets; a kind
// the tunnel does not set is not asked (absent).
struct ServiceDnsAnswers {
  std::string service;
  std::optional<DnsAnswer> servers = std::nullopt;
  std::optional<DnsAnswer> search_domains = std::nullopt;
};

// True when no query that was asked failed.
bool all_answered(const ServiceDnsAnswers& answers);

// Gives the network services that `services_to_change` picks (against
// state.dns_backup when `entries` hold servers, else state.search_backup) the
// servers and search domains of `entries` (classify_dns_entries): queries
// each service's own servers and search domains, whichever it is about to
// change, and asks those that failed once more after NETWORKSETUP_RETRY_PAUSE.
// A service with a query that failed twice is left as it is: neither changed
// nor recorded, and named in one warn line of the log. The others are
// recorded in state.dns_backup and state.search_backup and in one
// save_state, and only once that record is on disk are they set, service by
// service, `-setdnsservers` and then `-setsearchdomains`. A kind the entries
// do not hold is neither queried nor changed; entries with neither run
// nothing.
// The result is the services left as they were, in listing order, which a
// later call tries again (the services it recorded are not asked again); or
// the error when nothing changed at all: the listing failed, or the record
// could not be saved (`state` is then as it was).
Result<std::vector<std::string>> set_dns(const std::vector<std::string>& entries, SavedState& state);
// set_dns over a listing already made.
Result<std::vector<std::string>> set_dns(const std::vector<std::string>& entries, SavedState& state,
                                         const std::vector<std::string>& listed);

// The services as `networksetup -listallnetworkservices` lists them now
// (parse_service_list); the error when the listing failed, outlived
// NETWORKSETUP_QUERY_BOUND or answered nothing at all: that is "could not
// tell", never "no services".
Result<std::vector<std::string>> network_services();

// The services to set the tunnel's values on again, and which kinds: a kind
// whose query answered with values other than the tunnel's (nothing set
// included). A failed query sets nothing; a kind not asked neither.
struct DnsReapply {
  std::string service;
  bool servers = false;
  bool search_domains = false;
  bool operator==(const DnsReapply&) const = default;
};
std::vector<DnsReapply> services_to_reapply(const DnsSettings& tunnel, const std::vector<ServiceDnsAnswers>& answers);

// Sets the servers and the search domains of `entries` again on each service
// that `state` saved them for, that is still listed and whose answer no longer
// shows them (macOS's own daemons may have put a service's settings back):
// the queries, each within NETWORKSETUP_QUERY_BOUND and asked once, then
// services_to_reapply, then the commands. A query that fails changes nothing;
// `state` is never changed. The services set again, in listing order.
std::vector<std::string> reapply_dns(const std::vector<std::string>& entries, const SavedState& state,
                                     const std::vector<std::string>& listed);

// What is still to be restored of the host's own DNS values, and the services
// among them that the last listing naming any service lacked (SavedState's
// `unlisted`).
struct SavedDns {
  DnsBackup servers;
  DnsBackup search_domains;
  std::vector<std::string> unlisted = {};
  bool empty() const { return servers.empty() && search_domains.empty(); }
  bool operator==(const SavedDns&) const = default;
};

// Of what is left to restore, what stays in the record. A listing that failed
// or names no service (its legend line alone: a partial answer as much as a
// host without services) tells nothing: all of it stays, `unlisted` as it
// was. A listing that names a service drops a service it lacks only when
// `left.unlisted` says the listing before lacked it too; one it lacks for the
// first time stays, named in the result's `unlisted`.
SavedDns still_listed(const SavedDns& left, const Result<std::vector<std::string>>& listed);

// Gives every service of `saved` its saved values back (restore_dns_args,
// restore_search_args). A restore that exits non-zero is run once more after
// NETWORKSETUP_RETRY_PAUSE. What comes back is still to be restored: each
// entry whose command could not be started, outlived its bound or failed
// twice, less those of services that still_listed drops (each dropped with a
// log line).
SavedDns restore_dns(const SavedDns& saved);

}  // namespace zelto
