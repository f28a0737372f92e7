#include "tunnel/up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "exec/run.h"
#include "exec/tool.h"
#include "fixed_texts.h"
#include "log/log.h"
#include "netsettings/dns.h"
#include "netsettings/route_plan.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "netsettings/state_dir.h"
#include "paths.h"
#include "tunnel/conf.h"
#include "tunnel/down.h"
#include "tunnel/follow.h"
#include "tunnel/wg_show.h"

namespace zelto {
namespace {

constexpr std::uint32_t DEFAULT_MTU = 1280;

// The private key must never be readable by others, also when a file of that
// name is already there: the mode is set before the old content goes and
// before any new byte is written, and a symbolic link is not followed.
Status write_conf_file(std::string_view content) {
  const UniqueFd fd = open_cloexec(CONF_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  const bool ok = fd.valid() && retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) == 0 &&
                  retry_eintr([&] { return ::ftruncate(fd.get(), 0); }) == 0 && write_all(fd.get(), content);
  if (!ok) return Error{std::string(CONF_FILE_ERROR) + os_error(errno)};
  return Ok{};
}

// wireguard-go creates the interface, leaves a process serving it and exits;
// it shares the daemon's standard streams and nothing is captured.
Status start_wireguard_go() {
  const Result<int> status =
      run_attached(tool("wireguard-go"), {"utun"}, {std::string("WG_TUN_NAME_FILE=") + TUN_NAME_FILE});
  if (!status.ok()) return Error{"wireguard-go: " + status.error()};
  if (!WIFEXITED(status.value()) || WEXITSTATUS(status.value()) != 0) {
    return Error{std::string(WIREGUARD_GO_FAILED)};
  }
  return Ok{};
}

// IPv4 failures stop the bring-up; IPv6 ones are passed over.
Status assign_addresses(const std::string& interface, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    const std::string before_slash = address.substr(0, address.find('/'));
    // check_conf refused an entry that parse_prefix does not read.
    const std::optional<IpPrefix> prefix = parse_prefix(address);
    if (prefix && prefix->ipv6) {
      (void)run(IFCONFIG, {interface, "inet6", "add", address});
      continue;
    }
    const RunResult result = run(IFCONFIG, {interface, "inet", address, before_slash, "alias"});
    if (!result.ok()) return result.failure();
  }
  return Ok{};
}

// Starts the interface, loads the configuration and gives it its addresses;
// the error of the first step that failed. Later steps of the bring-up can
// fail too (a refused endpoint, a state record that cannot be saved).
Result<std::string> start_interface(const Conf& conf) {
  (void)::unlink(TUN_NAME_FILE);
  if (Status started = start_wireguard_go(); !started.ok()) return started.failure();
  const Result<std::string> name_file = read_state_dir_text(TUN_NAME_FILE);
  if (!name_file.ok()) return Error{std::string(INTERFACE_NAME_ERROR) + name_file.error()};
  std::string interface(trim(name_file.value()));
  const RunResult setconf = run(tool("wg"), {"setconf", interface, CONF_FILE});
  if (!setconf.ok()) return setconf.failure();
  if (Status assigned = assign_addresses(interface, conf.addresses); !assigned.ok()) {
    return assigned.failure();
  }
  return interface;
}

// Every peer's endpoint (endpoints_to_route); the failure of `wg show` is
// "could not tell".
std::vector<PeerEndpoint> routed_endpoints(const std::string& interface, const Conf& conf) {
  const RunResult ran = run_query(tool("wg"), {"show", interface, "endpoints"});
  const Result<std::vector<ShownPeer>> shown =
      ran.ok() ? parse_wg_show_endpoints(ran.value()) : Result<std::vector<ShownPeer>>(ran.failure());
  for (const std::string& difference : reports_that_differ(conf, shown)) {
    log_warn("endpoint pinned as configured: " + difference);
  }
  return endpoints_to_route(conf, shown);
}

// The addresses wg resolved that is_refused_endpoint refuses; the first one,
// if any.
std::optional<std::string> refused_resolved_endpoint(const std::vector<PeerEndpoint>& endpoints, const Conf& conf) {
  for (const PeerEndpoint& endpoint : endpoints) {
    if (endpoint.resolved_by_wg && is_refused_endpoint(endpoint.address, conf.dns, conf.addresses)) {
      return address_text(endpoint.address);
    }
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Name queries to a server that no route takes into the tunnel leave beside
// it; the user asked for that server, so it is set all the same.
void warn_of_dns_outside(const RoutePlan& plan, const std::vector<std::string>& dns) {
  const std::vector<std::string> servers = classify_dns_entries(dns).servers;
  const auto outside =
      std::count_if(servers.begin(), servers.end(), [&](const std::string& server) { return !covers(plan, server); });
  if (outside == 0) return;
  log_warn(std::to_string(outside) + " of " + std::to_string(servers.size()) +
           " DNS servers lie outside the tunnel's routes: their queries leave beside the tunnel");
}

// One line for the action log: counts and names only, never a key or any of
// the configuration's text.
void log_tunnel_up(const SavedState& state, const Conf& conf) {
  const DnsSettings dns = classify_dns_entries(conf.dns);
  const std::string endpoints = state.endpoints.empty()       ? std::string("endpoint none")
                                : state.endpoints.size() == 1 ? "endpoint " + state.endpoints.front()
                                                              : "endpoints " + joined(state.endpoints);
  log_info("tunnel up: interface " + state.interface + ", " + endpoints + ", " + std::to_string(conf.addresses.size()) +
           " addresses, " + std::to_string(dns.servers.size()) + " DNS servers, " +
           std::to_string(dns.search_domains.size()) + " search domains, " + std::to_string(count_peers(conf)) +
           " peers");
}

void add_once(std::vector<std::string>& to, const std::string& item) {
  if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

// The record written before the first route: the endpoints of `routed` whose
// host route is ours to add (a host route the user already has is neither
// replaced nor, later, deleted: route(8) exits 0 whatever the kernel said, so
// only the table tells), the plan's routes, and what an earlier "down" could
// not restore (`left`), kept for the next one.
SavedState first_record(const std::string& interface, const RoutePlan& plan, const std::vector<std::string>& routed,
                        const std::optional<SavedState>& left) {
  std::vector<std::string> ours_left;
  if (left) {
    for (const auto* endpoints : {&left->endpoints, &left->old_endpoints}) {
      for (const std::string& endpoint : *endpoints) add_once(ours_left, endpoint);
    }
  }
  SavedState state{interface, {}, {}, {}, false};
  for (const std::string& endpoint : routed) {
    if (!is_users_host_route(query_host_route(endpoint), endpoint, ours_left)) {
      state.endpoints.push_back(endpoint);
      continue;
    }
    log_info("the host route to " + endpoint + " is the user's own: it is left as it is");
    state.user_routes.push_back(endpoint);
  }
  state.routes = plan_route_texts(plan);
  if (!left) return state;
  for (const std::string& endpoint : ours_left) {
    if (std::find(state.endpoints.begin(), state.endpoints.end(), endpoint) == state.endpoints.end()) {
      state.old_endpoints.push_back(endpoint);
    }
  }
  for (const std::string& route : left->routes) add_once(state.routes, route);
  state.dns_backup = left->dns_backup;
  state.search_backup = left->search_backup;
  state.unlisted = left->unlisted;
  return state;
}

// Everything after the tear-down of an earlier tunnel: only what needs the
// new tunnel (or STATE_DIR) can fail here. up() undoes whatever this did when
// it fails.
Status bring_up(const Conf& conf, const RoutePlan& plan, UpNotes& notes) {
  if (Status dir = prepare_state_dir(); !dir.ok()) return Error{std::string(STATE_DIR_ERROR) + dir.error()};
  // What an earlier "down" could not restore stays in the record: those
  // services keep their saved values, never the tunnel's settings as their own.
  const Result<std::optional<SavedState>> left = read_state();
  if (!left.ok()) return Error{std::string(STATE_FILE_ERROR) + left.error()};
  if (Status written = write_conf_file(conf_file_content(conf)); !written.ok()) return written;

  const Result<std::string> interface = start_interface(conf);
  if (!interface.ok()) return interface.failure();
  const std::string& name = interface.value();
  (void)run(IFCONFIG, {name, "mtu", std::to_string(conf.mtu.value_or(DEFAULT_MTU)), "up"});

  // Pinned here for the tunnel's life: an address that wg reports later may
  // come from a packet whose source a router on the path chose.
  const std::vector<PeerEndpoint> endpoints = routed_endpoints(name, conf);
  if (const std::optional<std::string> refused = refused_resolved_endpoint(endpoints, conf)) {
    log_warn("refused endpoint address " + *refused);
    return Error{std::string(REFUSED_ENDPOINT_ERROR) + *refused};
  }

  // Recorded before the first route, and again before any service's DNS
  // changes, so that a daemon killed from here on leaves what "down" needs;
  // marked unfinished until the last record, so that it is never followed.
  // An endpoint outside every routed prefix is reached beside the tunnel
  // anyway: it gets no host route, so there is none to record or follow.
  std::vector<std::string> endpoint_texts;
  for (const PeerEndpoint& endpoint : endpoints) endpoint_texts.push_back(address_text(endpoint.address));
  SavedState state = first_record(name, plan, covered(plan, endpoint_texts), left.value());
  // A copy: set_dns changes `state`.
  const std::vector<std::string> routed = state.endpoints;
  if (Status saved = save_state(state); !saved.ok()) return Error{std::string(STATE_FILE_ERROR) + saved.error()};
  const std::vector<std::string> gateways = add_routes(name, routed, plan);
  FollowRecord followed{{}, conf.dns};
  for (std::size_t i = 0; i < routed.size(); ++i) followed.routes.push_back({routed[i], gateways[i]});
  (void)save_follow_record(followed);
  warn_of_dns_outside(plan, conf.dns);
  // A DNS record that cannot be saved leaves every service as it was.
  const Result<std::vector<std::string>> left_alone = set_dns(conf.dns, state);
  notes.services_left_alone = !left_alone.ok() || !left_alone.value().empty();
  // Everything it would add was recorded ahead.
  state.finished = true;
  // The tunnel works without this record; a restarted daemon then puts the
  // host back instead of following it.
  if (Status saved = save_state(state); !saved.ok()) log_warn("the last state record was not saved: " + saved.error());
  log_tunnel_up(state, conf);
  return Ok{};
}

}  // namespace

namespace {

std::optional<IpAddress> reported_address(const Result<std::vector<ShownPeer>>& shown, const ConfPeer& peer) {
  if (!shown.ok()) return std::nullopt;
  const std::optional<ShownPeer> listed = find_peer(shown.value(), peer.public_key);
  if (!listed || !listed->endpoint) return std::nullopt;
  return parse_address(*listed->endpoint);
}

// The configured address when the Endpoint is numeric; wg's numeric report
// for a host name. A name is never handed to route, which would resolve it
// again, maybe differently.
std::optional<PeerEndpoint> endpoint_of(const ConfPeer& peer, const Result<std::vector<ShownPeer>>& shown) {
  if (!peer.endpoint_host) return std::nullopt;
  if (const std::optional<IpAddress> configured = parse_address(*peer.endpoint_host)) return PeerEndpoint{*configured, false};
  if (const std::optional<IpAddress> reported = reported_address(shown, peer)) return PeerEndpoint{*reported, true};
  return std::nullopt;
}

}  // namespace

std::vector<PeerEndpoint> endpoints_to_route(const Conf& conf, const Result<std::vector<ShownPeer>>& shown) {
  std::vector<PeerEndpoint> endpoints;
  for (const ConfPeer& peer : peers_as_loaded(conf)) {
    const std::optional<PeerEndpoint> endpoint = endpoint_of(peer, shown);
    if (!endpoint) continue;
    const auto same = [&](const PeerEndpoint& e) { return host_prefix(e.address) == host_prefix(endpoint->address); };
    if (std::none_of(endpoints.begin(), endpoints.end(), same)) endpoints.push_back(*endpoint);
  }
  return endpoints;
}

std::vector<std::string> reports_that_differ(const Conf& conf, const Result<std::vector<ShownPeer>>& shown) {
  std::vector<std::string> differences;
  for (const ConfPeer& peer : peers_as_loaded(conf)) {
    const std::optional<IpAddress> configured = parse_address(peer.endpoint_host.value_or(""));
    const std::optional<IpAddress> reported = reported_address(shown, peer);
    if (!configured || !reported || host_prefix(*configured) == host_prefix(*reported)) continue;
    differences.push_back("configured " + address_text(*configured) + ", wg reports " + address_text(*reported));
  }
  return differences;
}

Status refused_from_text(std::string_view request_text) {
  const std::string text = unescape_request(request_text);
  if (Status accepted = check_conf(text); !accepted.ok()) return accepted;
  // check_conf refused what cannot be routed.
  const Result<RoutePlan> plan = plan_routes(every_allowed_ip(parse_conf(text)));
  if (!plan.ok()) return plan.failure();
  return Ok{};
}

Status up(std::string_view request_text, UpNotes& notes) {
  // Refused before anything changes, an earlier tunnel included.
  if (Status accepted = refused_from_text(request_text); !accepted.ok()) return accepted;
  const std::string text = unescape_request(request_text);
  const Conf conf = parse_conf(text);
  const Result<RoutePlan> plan = plan_routes(every_allowed_ip(conf));
  if (!plan.ok()) return plan.failure();
  (void)down();
  // A failed bring-up leaves the host as "down" leaves it: no wireguard-go, no
  // files in STATE_DIR, and whatever was recorded given back.
  Status brought_up = bring_up(conf, plan.value(), notes);
  if (!brought_up.ok()) (void)down();
  return brought_up;
}

}  // namespace zelto
