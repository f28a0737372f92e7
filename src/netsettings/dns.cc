/*
 * Puts a tunnel's DNS servers and search domains on the host's network services through
 * networksetup, and later gives the services their own values back. set_dns asks each service for
 * its values, has them saved in the SavedState and only then changes anything. reapply_dns reads
 * that state to find recorded services whose answers no longer show the tunnel's values.
 * restore_dns works through the saved values and returns those that must stay in the record for a
 * later attempt.
 */
#include "netsettings/dns.h"

#include <time.h>

#include <algorithm>

#include "base/fd.h"
#include "base/text.h"
#include "exec/round.h"
#include "exec/run.h"
#include "log/log.h"
#include "netsettings/routes.h"
#include "paths.h"

namespace zelto {
namespace {

// A saved word beginning with "-" would be read as an option: it is left out.
std::vector<std::string> restore_args(const char* option, const std::string& service, std::string_view saved_value) {
  std::vector<std::string> args{option, service};
  for (std::string_view word : split_white_space(saved_value)) {
    if (!word.starts_with('-')) args.emplace_back(word);
  }
  // With no word left, networksetup still needs a value, and "Empty" clears the setting. A saved
  // "Empty" needs no case of its own: it passes through the loop as a word.
  if (args.size() == 2) args.emplace_back("Empty");
  return args;
}

const char* query_option(DnsKind kind) { return kind == DnsKind::servers ? "-getdnsservers" : "-getsearchdomains"; }
const char* set_option(DnsKind kind) { return kind == DnsKind::servers ? "-setdnsservers" : "-setsearchdomains"; }

// A line of networksetup's that is neither a value nor its error marker.
bool is_sentence(std::string_view line) {
  // Both value tests apply whatever the kind asked for, so a lone host name in an answer about
  // servers is a failed query, not "nothing set".
  return !line.empty() && !line.starts_with("**") && !is_numeric_address(line) && !is_host_name(line);
}

// In a round of following, an arriving "up " or "down" ends the pause, and the
// query after it is then not run.
void pause_before_retry() { (void)round_pause(NETWORKSETUP_RETRY_PAUSE); }

DnsAnswer query(DnsKind kind, const std::string& service) {
  return read_dns_answer(kind, run_query(NETWORKSETUP, {query_option(kind), service}, NETWORKSETUP_QUERY_BOUND));
}

// Asks again only what failed, so that an answer already read is not lost to
// a second query that fails.
void query_unanswered(ServiceDnsAnswers& answers) {
  if (answers.servers && !answers.servers->ok()) answers.servers = query(DnsKind::servers, answers.service);
  if (answers.search_domains && !answers.search_domains->ok()) {
    answers.search_domains = query(DnsKind::search_domains, answers.service);
  }
}

// Each service's own values of the kinds `tunnel` sets; a query that failed
// is asked once more, after one pause for all of them.
std::vector<ServiceDnsAnswers> query_services(const std::vector<std::string>& services, const DnsSettings& tunnel) {
  std::vector<ServiceDnsAnswers> answers;
  for (const std::string& service : services) {
    // The reference holds only until the next emplace_back, which may move the elements; it is not
    // used past this pass of the loop.
    ServiceDnsAnswers& asked = answers.emplace_back(ServiceDnsAnswers{service});
    if (!tunnel.servers.empty()) asked.servers = query(DnsKind::servers, service);
    if (!tunnel.search_domains.empty()) asked.search_domains = query(DnsKind::search_domains, service);
  }
  // An absent kind counts as answered, so the pause is spent only when a query really failed.
  if (std::all_of(answers.begin(), answers.end(), all_answered)) return answers;
  pause_before_retry();
  for (ServiceDnsAnswers& asked : answers) query_unanswered(asked);
  return answers;
}

std::string first_failure(const ServiceDnsAnswers& answers) {
  // Call this only when all_answered is false: if the servers did not fail, the search domains
  // must hold the error, and they are read without a check.
  if (answers.servers && !answers.servers->ok()) return answers.servers->error();
  return answers.search_domains->error();
}

std::vector<std::string> set_args(const char* option, const std::string& service, const std::vector<std::string>& values) {
  std::vector<std::string> args{option, service};
  args.insert(args.end(), values.begin(), values.end());
  return args;
}

void apply(DnsKind kind, const std::string& service, const std::vector<std::string>& values) {
  // Empty values mean the tunnel does not set this kind, and the service's own setting is then
  // left untouched.
  if (!values.empty()) (void)run(NETWORKSETUP, set_args(set_option(kind), service, values));
}

// What each service still listed answers for the kinds that the tunnel sets
// and `state` saved for it: each listed service once, its servers, then its
// search domains.
std::vector<ServiceDnsAnswers> query_saved_services(const DnsSettings& tunnel, const SavedState& state,
                                                    const std::vector<std::string>& listed) {
  std::vector<ServiceDnsAnswers> answers;
  for (const std::string& service : listed) {
    const auto asked = [&](const ServiceDnsAnswers& a) { return a.service == service; };
    // A repeated name is not queried twice. One that was asked nothing is not in `answers`, but on
    // its next turn the conditions below fail again, so it costs no query either.
    if (std::any_of(answers.begin(), answers.end(), asked)) continue;
    ServiceDnsAnswers answer{service};
    // A kind without a saved value is not asked, so reapply_dns never sets a kind whose own value
    // is not on record.
    if (!tunnel.servers.empty() && state.dns_backup.contains(service)) answer.servers = query(DnsKind::servers, service);
    if (!tunnel.search_domains.empty() && state.search_backup.contains(service)) {
      answer.search_domains = query(DnsKind::search_domains, service);
    }
    if (answer.servers || answer.search_domains) answers.push_back(std::move(answer));
  }
  return answers;
}

// One restore command's worth of data, copied out of the saved maps so that restore_dns can
// collect the failed ones and run them again after its pass. `value` is in the form of
// saved_dns_value.
struct Restore {
  DnsKind kind;
  std::string service;
  std::string value;
};

const DnsBackup& backup_of(const SavedDns& saved, DnsKind kind) {
  return kind == DnsKind::servers ? saved.servers : saved.search_domains;
}
DnsBackup& backup_of(SavedDns& saved, DnsKind kind) {
  return kind == DnsKind::servers ? saved.servers : saved.search_domains;
}

RunResult run_restore(const Restore& restore) {
  const std::vector<std::string> args = restore.kind == DnsKind::servers
                                            ? restore_dns_args(restore.service, restore.value)
                                            : restore_search_args(restore.service, restore.value);
  return run(NETWORKSETUP, args);
}

const char* kind_name(DnsKind kind) { return kind == DnsKind::servers ? "DNS servers" : "search domains"; }

// Puts the value back among those still to be restored, so that a failed command does not lose the
// service's own setting.
void keep_to_restore(SavedDns& left, const Restore& restore, const RunResult& restored) {
  log_warn("network service " + restore.service + ": its " + kind_name(restore.kind) +
           " were not restored: " + restored.error());
  backup_of(left, restore.kind).emplace(restore.service, restore.value);
}

// Compares each kind separately: a service dropped with both its servers and its search domains
// gives two lines.
void log_dropped(const SavedDns& left, const SavedDns& kept) {
  for (DnsKind kind : {DnsKind::servers, DnsKind::search_domains}) {
    for (const auto& entry : backup_of(left, kind)) {
      if (!backup_of(kept, kind).contains(entry.first)) {
        log_info("network service " + entry.first + " is no longer listed; its saved " + kind_name(kind) +
                 " are dropped from the record");
      }
    }
  }
}

}  // namespace

Result<std::vector<std::string>> network_services() {
  const RunResult listing = run_query(NETWORKSETUP, {"-listallnetworkservices"}, NETWORKSETUP_QUERY_BOUND);
  if (!listing.ok()) return listing.failure();
  // Even a host without services gets the legend line.
  if (split_lines(listing.value()).empty()) return Error{std::string(NETWORKSETUP) + ": an empty listing"};
  // The legend line alone gives an empty list and no error, which still_listed has to tell apart
  // from a listing that names services.
  return parse_service_list(listing.value());
}

std::vector<std::string> parse_service_list(std::string_view listing) {
  const std::vector<std::string_view> lines = split_lines(listing);
  std::vector<std::string> services;
  // Starting at 1 skips the legend, and an empty listing never enters the loop. A disabled service
  // stays in the list under its name without the "*", so it is changed and restored like the
  // others.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && line.front() == '*') line.remove_prefix(1);
    line = trim(line);
    if (!line.empty()) services.emplace_back(line);
  }
  return services;
}

DnsAnswer read_dns_answer(DnsKind kind, const RunResult& query) {
  if (!query.ok()) return query.failure();
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(query.value())) lines.emplace_back(trim(line));
  const auto is_value = [kind](const std::string& line) {
    return kind == DnsKind::servers ? is_numeric_address(line) : is_host_name(line);
  };
  // all_of is true for no lines at all, so without the emptiness check an empty output would read
  // as "nothing set" and be saved as "Empty". As it is, it ends in the error below.
  if (!lines.empty() && std::all_of(lines.begin(), lines.end(), is_value)) return lines;
  // Tried after the value test, since for search domains a single word such as "lan" is a value. A
  // sentence contains blanks, which neither an address nor a host name can.
  if (lines.size() == 1 && is_sentence(lines[0])) return std::vector<std::string>{};
  return Error{std::string(NETWORKSETUP) + " " + query_option(kind) + ": an answer of a form not known"};
}

std::string saved_dns_value(const std::vector<std::string>& values) {
  std::string out;
  // {"a.example", "b.example"} becomes "a.example b.example", which restore_args splits again.
  // This works because read_dns_answer lets through only values without blanks.
  for (const std::string& value : values) out += (out.empty() ? "" : " ") + value;
  return out.empty() ? "Empty" : out;
}

std::vector<std::string> restore_dns_args(const std::string& service, std::string_view saved_value) {
  return restore_args("-setdnsservers", service, saved_value);
}

std::vector<std::string> restore_search_args(const std::string& service, std::string_view saved_value) {
  return restore_args("-setsearchdomains", service, saved_value);
}

bool storable_service_name(std::string_view service) {
  // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would compare below
  // 0x20; the cast keeps such names storable.
  return std::none_of(service.begin(), service.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '-') return false;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // `label` counts the characters since the last dot, so the 64th in a row is refused. A numeric
    // IPv4 address passes this whole test too, being digits and dots.
    if (!allowed || ++label > 63) return false;
  }
  return true;
}

DnsSettings classify_dns_entries(const std::vector<std::string>& entries) {
  DnsSettings settings;
  for (const std::string& entry : entries) {
    if (is_numeric_address(entry)) {
      settings.servers.push_back(entry);
    } else if (is_host_name(entry)) {
      settings.search_domains.push_back(entry);
    }
  }
  return settings;
}

std::vector<std::string> services_to_change(const std::vector<std::string>& listed, const DnsBackup& saved) {
  std::vector<std::string> services;
  for (const std::string& service : listed) {
    // A service already in `saved` has been given the tunnel's values; asking it again would take
    // those for its own.
    if (saved.contains(service) || !storable_service_name(service)) continue;
    if (std::find(services.begin(), services.end(), service) != services.end()) continue;
    services.push_back(service);
  }
  return services;
}

bool all_answered(const ServiceDnsAnswers& answers) {
  return (!answers.servers || answers.servers->ok()) && (!answers.search_domains || answers.search_domains->ok());
}

Result<std::vector<std::string>> set_dns(const std::vector<std::string>& entries, SavedState& state) {
  // Tested before the listing, so that entries with nothing usable run no command. The overload
  // called below tests again because it can be called directly.
  if (classify_dns_entries(entries).empty()) return std::vector<std::string>{};
  const Result<std::vector<std::string>> listed = network_services();
  if (!listed.ok()) {
    log_warn("no network service got the tunnel's DNS settings: the services could not be listed: " + listed.error());
    return listed.failure();
  }
  return set_dns(entries, state, listed.value());
}

Result<std::vector<std::string>> set_dns(const std::vector<std::string>& entries, SavedState& state,
                                         const std::vector<std::string>& listed) {
  const DnsSettings settings = classify_dns_entries(entries);
  if (settings.empty()) return std::vector<std::string>{};
  // When the tunnel sets servers, each service recorded below gets an entry in dns_backup, so that
  // map alone tells which are done. search_backup decides only for a tunnel with search domains
  // alone.
  const std::vector<std::string> services =
      services_to_change(listed, settings.servers.empty() ? state.search_backup : state.dns_backup);
  // Kept so that a failed save_state can undo the entries added in the loop; otherwise a later
  // call would skip those services as already changed.
  const SavedState recorded_before = state;
  std::vector<std::string> taken_over, left_alone;
  for (const ServiceDnsAnswers& answers : query_services(services, settings)) {
    // A value that could not be read is never recorded: "down" would give
    // the service that instead of its own.
    if (!all_answered(answers)) {
      log_warn("network service " + answers.service +
               " left as it is: its DNS settings could not be read: " + first_failure(answers));
      left_alone.push_back(answers.service);
      continue;
    }
    if (answers.servers) state.dns_backup.emplace(answers.service, saved_dns_value(answers.servers->value()));
    if (answers.search_domains) {
      state.search_backup.emplace(answers.service, saved_dns_value(answers.search_domains->value()));
    }
    taken_over.push_back(answers.service);
  }
  // Nothing was added to `state` here, so there is nothing to save and no service to set.
  if (taken_over.empty()) return left_alone;
  // One durable record of every value before any setting it would restore is
  // lost; without it, nothing changes.
  if (Status saved = save_state(state); !saved.ok()) {
    state = recorded_before;
    return saved.failure();
  }
  // If the process ends partway through this loop, the saved record already covers each service,
  // changed or not, and a restore can give all of them their own values.
  for (const std::string& service : taken_over) {
    apply(DnsKind::servers, service, settings.servers);
    apply(DnsKind::search_domains, service, settings.search_domains);
    log_info("network service " + service + " got the tunnel's DNS settings");
  }
  return left_alone;
}

std::vector<DnsReapply> services_to_reapply(const DnsSettings& tunnel, const std::vector<ServiceDnsAnswers>& answers) {
  const auto lost = [](const std::optional<DnsAnswer>& answer, const std::vector<std::string>& values) {
    // False for a kind that was not asked and for a failed query. The values are compared as text
    // and in order, so the same servers in another order count as lost, as does an empty answer.
    return answer && answer->ok() && answer->value() != values;
  };
  std::vector<DnsReapply> reapply;
  for (const ServiceDnsAnswers& service : answers) {
    const DnsReapply again{service.service, lost(service.servers, tunnel.servers),
                           lost(service.search_domains, tunnel.search_domains)};
    if (again.servers || again.search_domains) reapply.push_back(again);
  }
  return reapply;
}

std::vector<std::string> reapply_dns(const std::vector<std::string>& entries, const SavedState& state,
                                     const std::vector<std::string>& listed) {
  const DnsSettings tunnel = classify_dns_entries(entries);
  std::vector<std::string> reapplied;
  // The answers are all collected before the first command runs. A flag is set only for a kind
  // that was queried, hence one the tunnel sets.
  for (const DnsReapply& again : services_to_reapply(tunnel, query_saved_services(tunnel, state, listed))) {
    if (again.servers) apply(DnsKind::servers, again.service, tunnel.servers);
    if (again.search_domains) apply(DnsKind::search_domains, again.service, tunnel.search_domains);
    reapplied.push_back(again.service);
  }
  return reapplied;
}

SavedDns still_listed(const SavedDns& left, const Result<std::vector<std::string>>& listed) {
  // The early return also carries `unlisted` over, so a listing that tells nothing neither adds to
  // a service's absences nor clears them.
  if (!listed.ok() || listed.value().empty()) return left;
  const auto contains = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  SavedDns kept;
  const auto keep_listed = [&](const DnsBackup& backup, DnsBackup& into) {
    for (const auto& entry : backup) {
      if (contains(listed.value(), entry.first)) {
        into.insert(entry);
      } else if (!contains(left.unlisted, entry.first)) {
        into.insert(entry);
        // The check keeps a service with both kinds saved from being named twice. One that is
        // listed again is not named at all, so its absences start over.
        if (!contains(kept.unlisted, entry.first)) kept.unlisted.push_back(entry.first);
      }
    }
  };
  keep_listed(left.servers, kept.servers);
  keep_listed(left.search_domains, kept.search_domains);
  return kept;
}

SavedDns restore_dns(const SavedDns& saved) {
  std::vector<Restore> failed;
  SavedDns left;
  for (DnsKind kind : {DnsKind::servers, DnsKind::search_domains}) {
    for (const auto& [service, value] : backup_of(saved, kind)) {
      const Restore restore{kind, service, value};
      const RunResult restored = run_restore(restore);
      // Only a command that ran and failed is tried again. An unknown outcome goes straight to
      // `left`, so that a command which outlived its bound is not waited for a second time.
      if (!restored.ok() && restored.error_kind() == ErrorKind::failed) failed.push_back(restore);
      if (!restored.ok() && restored.error_kind() == ErrorKind::unknown) keep_to_restore(left, restore, restored);
    }
  }
  // One pause serves all the failed restores, however many there are.
  if (!failed.empty()) pause_before_retry();
  for (const Restore& restore : failed) {
    const RunResult restored = run_restore(restore);
    // On the second run any error, failed or unknown, keeps the value in the record.
    if (!restored.ok()) keep_to_restore(left, restore, restored);
  }
  // With everything restored, the services need not be listed, and the empty result carries no
  // `unlisted` names.
  if (left.empty()) return left;
  // The names from the earlier listing must be in place before still_listed runs; without them
  // each absence would look like the first and no vanished service would ever leave the record.
  left.unlisted = saved.unlisted;
  const SavedDns kept = still_listed(left, network_services());
  log_dropped(left, kept);
  return kept;
}

}  // namespace zelto
