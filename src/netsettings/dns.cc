#include "netsettings/dns.h"

#include <algorithm>

#include "exec/run.h"
#include "log/log.h"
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

std::vector<std::string> set_servers_args(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> args{"-setdnsservers", service};
  args.insert(args.end(), servers.begin(), servers.end());
  return args;
}

}  // namespace

std::vector<std::string> network_services() {
  const RunResult listing = run(NETWORKSETUP, {"-listallnetworkservices"});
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
  std::vector<std::string> args{"-setdnsservers", service};
  for (std::string_view word : split_white_space(saved_value)) {
    if (!word.starts_with('-')) args.emplace_back(word);
  }
  if (args.size() == 2) args.emplace_back("Empty");
  return args;
}

bool storable_service_name(std::string_view service) {
  return service.find_first_of("\t\r\n") == std::string_view::npos;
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

std::vector<std::string> usable_dns_servers(const std::vector<std::string>& servers) {
  std::vector<std::string> usable;
  for (const std::string& server : servers) {
    if (!server.starts_with('-')) usable.push_back(server);
  }
  return usable;
}

Status set_dns(const std::vector<std::string>& servers, SavedState& state) {
  if (usable_dns_servers(servers).empty()) return Ok{};
  return set_dns(servers, state, network_services());
}

Status set_dns(const std::vector<std::string>& servers, SavedState& state, const std::vector<std::string>& listed) {
  const std::vector<std::string> usable = usable_dns_servers(servers);
  if (usable.empty()) return Ok{};
  const std::vector<std::string> services = services_to_change(listed, state.dns_backup);
  if (services.empty()) return Ok{};
  for (const std::string& service : services) {
    const RunResult answer = run(NETWORKSETUP, {"-getdnsservers", service});
    state.dns_backup.emplace(service, answer.ok() ? saved_dns_value(answer.value()) : std::string());
  }
  // One durable record of every value before any setting it would restore is
  // lost; without it, nothing changes.
  if (Status saved = save_state(state); !saved.ok()) {
    for (const std::string& service : services) state.dns_backup.erase(service);
    return saved;
  }
  for (const std::string& service : services) {
    (void)run(NETWORKSETUP, set_servers_args(service, usable));
    log_info("DNS-серверы туннеля заданы службе " + service);
  }
  return Ok{};
}

bool shows_servers(std::string_view answer, const std::vector<std::string>& servers) {
  const std::vector<std::string_view> words = split_white_space(answer);
  return std::equal(words.begin(), words.end(), servers.begin(), servers.end());
}

std::vector<std::string> reapply_dns(const std::vector<std::string>& servers, const DnsBackup& saved,
                                     const std::vector<std::string>& listed) {
  const std::vector<std::string> usable = usable_dns_servers(servers);
  std::vector<std::string> reapplied;
  if (usable.empty()) return reapplied;
  std::vector<std::string> asked;  // a service listed twice is asked once
  for (const std::string& service : listed) {
    if (!saved.contains(service) || std::find(asked.begin(), asked.end(), service) != asked.end()) continue;
    asked.push_back(service);
    const RunResult answer = run(NETWORKSETUP, {"-getdnsservers", service});
    if (!answer.ok() || shows_servers(answer.value(), usable)) continue;
    (void)run(NETWORKSETUP, set_servers_args(service, usable));
    reapplied.push_back(service);
  }
  return reapplied;
}

}  // namespace zelto
