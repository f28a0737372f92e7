#include "netsettings/dns.h"

#include "exec/run.h"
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

}  // namespace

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
  for (std::string_view word : split_white_space(saved_value)) args.emplace_back(word);
  if (args.size() == 2) args.emplace_back("Empty");
  return args;
}

std::vector<std::string> network_services() {
  const RunResult listing = run(NETWORKSETUP, {"-listallnetworkservices"});
  if (!listing.ok()) return {};
  return parse_service_list(listing.value());
}

void set_dns(const std::vector<std::string>& servers, SavedState& state) {
  for (const std::string& service : network_services()) {
    // Already overridden (earlier in this listing, or before a re-check): its
    // recorded value is the user's own, and asking again would give the tunnel's.
    if (state.dns_backup.contains(service)) continue;
    const RunResult answer = run(NETWORKSETUP, {"-getdnsservers", service});
    state.dns_backup.emplace(service, answer.ok() ? saved_dns_value(answer.value()) : std::string());
    // The record must be on disk before the setting it would restore is lost.
    (void)save_state(state);
    std::vector<std::string> args{"-setdnsservers", service};
    args.insert(args.end(), servers.begin(), servers.end());
    (void)run(NETWORKSETUP, args);
  }
}

}  // namespace zelto
