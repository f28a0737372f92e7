/*
 * Prepares the faked Mac that the tunnel tests start from and turns what the daemon leaves on disk
 * into values that compare with ==. prepare_host runs before the sandbox is used; entries_of and
 * state_file read afterwards, leaving out what a test must not depend on, such as entry order.
 * set_dns_commands builds the command record that a DNS change is compared with.
 */
#include "tunnel.h"

#include <algorithm>
#include <cstddef>

namespace harness {
namespace fs = std::filesystem;

namespace {

// ifconfig refuses what the real one cannot parse: an empty address.
const std::string IFCONFIG_SCRIPT = R"(
if [ "$2" = inet ] && [ -z "$3" ]; then echo 'ifconfig: : bad value' >&2; exit 1; fi
)";

}  // namespace

void prepare_host(Sandbox& sandbox, const std::vector<Service>& services) {
  fake_a_mac(sandbox, services);
  sandbox.script("ifconfig", IFCONFIG_SCRIPT);
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ignored;
  // With the error_code overload, a directory that cannot be opened gives an end iterator, so the
  // set stays empty instead of the test throwing.
  for (const auto& entry : fs::directory_iterator(dir, ignored)) names.insert(entry.path().filename().string());
  return names;
}

StateFile state_file(const std::string& bytes) {
  StateFile state;
  std::size_t at = 0;
  for (int line = 0; line < 2 && at < bytes.size(); ++line) at = std::min(bytes.find('\n', at), bytes.size() - 1) + 1;
  state.head = bytes.substr(0, at);
  for (std::size_t end; at < bytes.size(); at = end + 1) {
    end = bytes.find('\n', at);
    // A last line without a line feed still counts as an entry; `at` then passes the size and ends
    // the loop.
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(at, end - at);
    // The plan's routes, which the route tests read themselves.
    if (!line.starts_with("route ")) state.entries.insert(line);
  }
  // Stays false when no entry was kept, even if the head or a route line ends with a line feed.
  state.ends_with_line_feed = !bytes.empty() && bytes.back() == '\n' && !state.entries.empty();
  return state;
}

std::ostream& operator<<(std::ostream& out, const StateFile& state) {
  out << '"' << state.head << '"';
  for (const auto& entry : state.entries) out << " [" << entry << ']';
  return out;
}

Commands set_dns_commands(const std::vector<Service>& services, const Args& servers) {
  Commands out = {LIST_SERVICES};
  for (const auto& service : services) out.push_back(networksetup({"-getdnsservers", service.name}));
  // A second loop, so that no change comes before the last query.
  for (const auto& service : services) {
    Args change = {"-setdnsservers", service.name};
    change.insert(change.end(), servers.begin(), servers.end());
    out.push_back(networksetup(change));
  }
  return out;
}

}  // namespace harness
