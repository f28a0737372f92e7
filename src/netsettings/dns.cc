#include "netsettings/dns.h"

#include <algorithm>

#include "base/text.h"
#include "exec/run.h"
#include "log/log.h"
#include "netsettings/routes.h"
#include "paths.h"

namespace zelto {
namespace {

std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

bool mentions_no_servers(std::string_view answer) {
  std::string lowered(answer);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("aren't any") != std::string::npos;
}

// A saved word beginning with "-" would be read as an option: it is left out.
std::vector<std::string> restore_args(const char* option, const std::string& service, std::string_view saved_value) {
  std::vector<std::string> args{option, service};
  for (std::string_view word : split_white_space(saved_value)) {
    if (!word.starts_with('-')) args.emplace_back(word);
  }
  if (args.size() == 2) args.emplace_back("Empty");
  return args;
}

// A failed query is recorded as empty text, which is restored as "Empty".
std::string query_saved_value(const char* option, const std::string& service) {
  const RunResult answer = run_query(NETWORKSETUP, {option, service});
  return answer.ok() ? saved_dns_value(answer.value()) : std::string();
}

std::vector<std::string> set_args(const char* option, const std::string& service, const std::vector<std::string>& values) {
  std::vector<std::string> args{option, service};
  args.insert(args.end(), values.begin(), values.end());
  return args;
}

void apply(const char* option, const std::string& service, const std::vector<std::string>& values) {
  if (!values.empty()) (void)run(NETWORKSETUP, set_args(option, service, values));
}

// Sets `values` again on each service of `saved` that is still listed and
// whose answer to `query` no longer shows them; the services set again.
std::vector<std::string> reapply(const char* query, const char* option, const std::vector<std::string>& values,
                                 const DnsBackup& saved, const std::vector<std::string>& listed) {
  std::vector<std::string> reapplied;
  if (values.empty()) return reapplied;
  std::vector<std::string> asked;  // a service listed twice is asked once
  for (const std::string& service : listed) {
    if (!saved.contains(service) || std::find(asked.begin(), asked.end(), service) != asked.end()) continue;
    asked.push_back(service);
    const RunResult answer = run_query(NETWORKSETUP, {query, service});
    if (!answer.ok() || shows_values(answer.value(), values)) continue;
    (void)run(NETWORKSETUP, set_args(option, service, values));
    reapplied.push_back(service);
  }
  return reapplied;
}

}  // namespace

std::vector<std::string> network_services() {
  const RunResult listing = run_query(NETWORKSETUP, {"-listallnetworkservices"});
  if (!listing.ok()) return {};
  return parse_service_list(listing.value());
}

std::vector<std::string> parse_service_list(std::string_view listing) {
  const std::vector<std::string_view> lines = split_lines(listing);
  std::vector<std::string> services;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && line.front() == '*') line.remove_prefix(1);
    line = trim(line);
    if (!line.empty()) services.emplace_back(line);
  }
  return services;
}

std::string saved_dns_value(std::string_view answer) {
  if (mentions_no_servers(answer)) return "Empty";
  return join_words(answer);
}

std::vector<std::string> restore_dns_args(const std::string& service, std::string_view saved_value) {
  return restore_args("-setdnsservers", service, saved_value);
}

std::vector<std::string> restore_search_args(const std::string& service, std::string_view saved_value) {
  return restore_args("-setsearchdomains", service, saved_value);
}

bool storable_service_name(std::string_view service) {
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
    if (saved.contains(service) || !storable_service_name(service)) continue;
    if (std::find(services.begin(), services.end(), service) != services.end()) continue;
    services.push_back(service);
  }
  return services;
}

Status set_dns(const std::vector<std::string>& entries, SavedState& state) {
  if (classify_dns_entries(entries).empty()) return Ok{};
  return set_dns(entries, state, network_services());
}

Status set_dns(const std::vector<std::string>& entries, SavedState& state, const std::vector<std::string>& listed) {
  const DnsSettings settings = classify_dns_entries(entries);
  if (settings.empty()) return Ok{};
  const bool servers = !settings.servers.empty(), domains = !settings.search_domains.empty();
  const std::vector<std::string> services =
      services_to_change(listed, servers ? state.dns_backup : state.search_backup);
  if (services.empty()) return Ok{};
  const SavedState recorded_before = state;
  for (const std::string& service : services) {
    if (servers) state.dns_backup.emplace(service, query_saved_value("-getdnsservers", service));
    if (domains) state.search_backup.emplace(service, query_saved_value("-getsearchdomains", service));
  }
  // One durable record of every value before any setting it would restore is
  // lost; without it, nothing changes.
  if (Status saved = save_state(state); !saved.ok()) {
    state = recorded_before;
    return saved;
  }
  for (const std::string& service : services) {
    apply("-setdnsservers", service, settings.servers);
    apply("-setsearchdomains", service, settings.search_domains);
    log_info("network service " + service + " got the tunnel's DNS settings");
  }
  return Ok{};
}

bool shows_values(std::string_view answer, const std::vector<std::string>& values) {
  const std::vector<std::string_view> words = split_white_space(answer);
  return std::equal(words.begin(), words.end(), values.begin(), values.end());
}

std::vector<std::string> reapply_dns(const std::vector<std::string>& entries, const SavedState& state,
                                     const std::vector<std::string>& listed) {
  const DnsSettings settings = classify_dns_entries(entries);
  std::vector<std::string> reapplied =
      reapply("-getdnsservers", "-setdnsservers", settings.servers, state.dns_backup, listed);
  for (const std::string& service :
       reapply("-getsearchdomains", "-setsearchdomains", settings.search_domains, state.search_backup, listed)) {
    if (std::find(reapplied.begin(), reapplied.end(), service) == reapplied.end()) reapplied.push_back(service);
  }
  return reapplied;
}

}  // namespace zelto
