// A real WireGuard tunnel end to end: the unchanged daemon in its sandbox,
// joined by a veth pair to a peer (tests/realnet/peer.sh) that runs Debian's
// wireguard-go and a DNS server reachable only through the tunnel. The macOS
// tools are the recording fakes handing over to the working ones of
// tests/realnet (prepare-sandbox.sh), so the daemon's commands really change
// the sandbox's interfaces, routes and resolver. Every address is inside the
// two namespaces that each test makes for itself and removes again.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string TUNNEL_FILES[] = {CONF_FILE, STATE_FILE, TUN_NAME_FILE};
const std::string SERVICES = "/var/run/netsetup/services";  // the networksetup fake's settings
const std::string TEST_NAME = "demo.zelto.test";            // what the peer's DNS server answers
const std::string SEARCH_DOMAIN = "zelto.test";             // the search domain of the peer's configurations
const std::string SHORT_NAME = "demo";                      // TEST_NAME within SEARCH_DOMAIN
const fs::path REALNET = ZELTO_REALNET_DIR;
// Polls of the network (a ping, an "ip" command) are costly: asked less often.
constexpr auto POLL_INTERVAL = 100ms;
constexpr auto POLL_LIMIT = 30s;

struct Output {
  int status = 0;
  std::string text;  // standard output and error together
};

// Runs a host program to its end with both streams in `log`: a file, not a
// pipe, so that a daemon it leaves running cannot hold the test up.
Output run_logged(const std::vector<std::string>& argv, const fs::path& log) {
  const int status = run_on_host(argv, {.out = log, .err_to_out = true});
  return {status, read_file(log)};
}

// Polls `holds` until it is true or a generous bound has passed.
template <typename Predicate>
bool eventually_on_network(Predicate holds) {
  return eventually(holds, POLL_LIMIT, POLL_INTERVAL);
}

std::optional<std::string> realnet_unavailable() {
  if (auto reason = sandbox_unavailable()) return reason;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun to make WireGuard interfaces with";
  for (const char* program : {"wg", "wireguard-go", "dnsmasq", "host", "ping", "ip"}) {
    if (!on_path(program)) {
      return std::string(program) +
             " not found (apt-get install wireguard-tools wireguard-go dnsmasq-base bind9-dnsutils iputils-ping "
             "iproute2)";
    }
  }
  return std::nullopt;
}

// A directory of this test's own under /tmp, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    char pattern[] = "/tmp/zt-realnet-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The peer of peer.sh: namespace `ns` for the sandbox and `ns`-peer for the
// peer, both removed with every process in them when this goes. Its keys are
// made afresh by `wg genkey` each time.
class Peer {
 public:
  explicit Peer(const fs::path& work) : work_(work) {
    static int count = 0;
    ++count;
    ns_ = "zt-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(count);
    net_ = static_cast<int>((::getpid() + count) % 200) + 20;
    const Output out = run_logged(
        {"bash", (REALNET / "peer.sh").string(), "up", ns_, dir().string(), std::to_string(net_)}, work_ / "peer.log");
    // peer.sh removes what it made when it fails.
    if (out.status != 0) throw std::runtime_error("peer.sh up failed: " + out.text);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    try {
      run_logged({"bash", (REALNET / "peer.sh").string(), "down", ns_}, work_ / "peer.log");
    } catch (const std::exception&) {
      // Nothing more can be done here; the namespaces' names carry this test's PID.
    }
  }

  const std::string& ns() const { return ns_; }
  fs::path dir() const { return work_ / "peer"; }
  std::string net(std::string_view prefix, std::string_view host) const {
    return std::string(prefix) + std::to_string(net_) + std::string(host);
  }
  std::string tunnel_address() const { return net("10.201.", ".1"); }
  std::string tunnel_address6() const { return net("fd00:201:", "::1"); }
  std::string endpoint() const { return net("10.202.", ".1"); }
  std::string endpoint6() const { return net("fd00:202:", "::1"); }
  std::string veth_gateway() const { return net("10.200.", ".2"); }
  std::string veth_gateway6() const { return net("fd00:200:", "::2"); }
  std::string second_gateway() const { return net("10.203.", ".2"); }
  std::string second_gateway6() const { return net("fd00:203:", "::2"); }
  // Out beyond the uplink: reached through the default gateway unless a
  // tunnel takes everything.
  std::string outside_address() const { return net("10.204.", ".1"); }
  std::string outside_address6() const { return net("fd00:204:", "::1"); }
  // Peers 2 and 3 of "more".
  std::string extra_endpoint(int k) const { return net("10.21" + std::to_string(k) + ".", ".2"); }
  std::string extra_tunnel_address(int k) const { return net("10.22" + std::to_string(k) + ".", ".1"); }

  // Two more peers, each in a namespace of its own, for multi.conf.
  void add_peers() const {
    const Output out =
        run_logged({"bash", (REALNET / "peer.sh").string(), "more", ns_, dir().string(), std::to_string(net_)},
                   work_ / "more.log");
    if (out.status != 0) throw std::runtime_error("peer.sh more failed: " + out.text);
  }

  // Moves the sandbox onto its second uplink and takes the first one down.
  void switch_uplink() const {
    const Output out =
        run_logged({"bash", (REALNET / "peer.sh").string(), "switch", ns_, std::to_string(net_)}, work_ / "switch.log");
    if (out.status != 0) throw std::runtime_error("peer.sh switch failed: " + out.text);
  }

 private:
  fs::path work_;
  std::string ns_;
  int net_ = 0;
};

struct Status {
  bool up = false;
  std::uint64_t handshake = 0, rx = 0, tx = 0;
};

struct Transfer {
  std::uint64_t rx = 0, tx = 0;
};

// Takes `word` off the front of `text`; false when it is not there.
bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// Takes a decimal number off the front of `text`.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

Status parse_status(const std::string& reply) {
  std::string_view rest = reply;
  Status status;
  status.up = take(rest, "{\"up\":true");
  const bool shape = (status.up || take(rest, "{\"up\":false")) && take(rest, ",\"handshake\":");
  const auto handshake = shape ? take_number(rest) : std::nullopt;
  const auto rx = handshake && take(rest, ",\"rx\":") ? take_number(rest) : std::nullopt;
  const auto tx = rx && take(rest, ",\"tx\":") ? take_number(rest) : std::nullopt;
  if (!tx || rest != "}\n") throw std::runtime_error("not a status reply: " + reply);
  return {status.up, *handshake, *rx, *tx};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The parent of `pid` as the host sees it, -1 when it is gone.
pid_t parent_of(pid_t pid) {
  // The command name in parentheses may hold blanks; the fields after it do not.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// One descriptor of a process: its number and what /proc shows it open on.
using Descriptors = std::map<int, std::string>;

Descriptors descriptors_of(pid_t pid) {
  Descriptors open;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) open[std::stoi(entry.path().filename().string())] = target.string();
  }
  return open;
}

// The inodes of the Unix sockets bound to `path` (the listening socket and
// every connection accepted on it) in the network namespace of `pid`.
std::set<std::string> socket_inodes_at(pid_t pid, std::string_view path) {
  std::set<std::string> inodes;
  for (const UnixSocket& socket : unix_sockets(pid)) {
    if (socket.path == path) inodes.insert("socket:[" + socket.inode + "]");
  }
  return inodes;
}

class RealnetE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = realnet_unavailable()) GTEST_SKIP() << *reason;
    peer_.emplace(work_.path());
  }

  // The sandbox joined to the peer, laid out by prepare-sandbox.sh, with the
  // daemon listening.
  void start_daemon(bool kept_alive = false) {
    sandbox_.emplace(
        SandboxOptions{.real_wireguard = true, .tun = true, .netns = peer_->ns(), .kept_alive = kept_alive});
    // The sandbox's directory is the one that holds what enter.sh binds at /harness.
    const fs::path dir = sandbox_->host("/harness").parent_path();
    const Output prepared =
        run_logged({"bash", (REALNET / "prepare-sandbox.sh").string(), dir.string(), peer_->veth_gateway()},
                   work_.path() / "prepare.log");
    ASSERT_EQ(prepared.status, 0) << prepared.text;
    resolv_conf_before_ = read_file(sandbox_->host("/etc/resolv.conf"));
    services_before_ = read_file(sandbox_->host(SERVICES));
    sandbox_->start();
  }

  std::string conf(const std::string& file) const { return read_file(peer_->dir() / file); }
  Status status() const { return parse_status(sandbox_->request("status\n")); }

  // Runs `argv` on the host inside the sandbox's network namespace.
  Output in_netns(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_->ns()});
    return run_logged(argv, work_.path() / "netns.log");
  }
  Output ping(const std::string& address) const {
    return in_netns({"ping", "-q", "-c", "3", "-i", "0.2", "-W", "2", address});
  }
  // The route the kernel takes to `address`, as "ip route get" shows it.
  std::string route_taken_to(const std::string& address) const {
    return trimmed(run_logged({"ip", "-n", peer_->ns(), "route", "get", address}, work_.path() / "ip.log").text);
  }
  std::string routes_to(const std::string& address) const {
    const std::string family = address.find(':') != std::string::npos ? "-6" : "-4";
    const Output shown =
        run_logged({"ip", "-n", peer_->ns(), family, "route", "show", address}, work_.path() / "ip.log");
    return trimmed(shown.text);
  }
  // The host route that keeps the tunnel's own packets off the tunnel.
  void expect_endpoint_route(const std::string& endpoint, const std::string& gateway,
                             const std::string& uplink = "zt-peer") const {
    const std::string routes = routes_to(endpoint);
    const std::string route = endpoint + " via " + gateway + " dev " + uplink;
    EXPECT_TRUE(routes == route || routes.starts_with(route + " ")) << routes;
  }
  // Polls until a ping to `address` is answered.
  bool answers(const std::string& address) const {
    return eventually_on_network([&] { return in_netns({"ping", "-q", "-c", "1", "-W", "1", address}).status == 0; });
  }
  std::string interface() const { return trimmed(read_file(sandbox_->host(TUN_NAME_FILE))); }
  // What wg counts for each peer of the sandbox's tunnel, by public key, as
  // `wg show IF transfer` lists it (a listing without the private key).
  std::map<std::string, Transfer> transfers(const std::string& name) const {
    const auto shown = sandbox_->run_inside({"wg", "show", name, "transfer"});
    if (shown.status != 0) throw std::runtime_error("wg show transfer failed: " + shown.err);
    std::map<std::string, Transfer> found;
    std::istringstream lines(shown.out);
    std::string key;
    for (Transfer counted; lines >> key >> counted.rx >> counted.tx;) found[key] = counted;
    return found;
  }
  bool interface_exists(const std::string& name) const {
    return run_logged({"ip", "-n", peer_->ns(), "link", "show", "dev", name}, work_.path() / "ip.log").status == 0;
  }

  // The wireguard-go processes in the sandbox's namespace, as the host sees them.
  std::vector<pid_t> wireguard_go() const {
    std::istringstream pids(run_logged({"ip", "netns", "pids", peer_->ns()}, work_.path() / "pids.log").text);
    std::vector<pid_t> found;
    for (pid_t pid; pids >> pid;) {
      if (read_file("/proc/" + std::to_string(pid) + "/comm") == "wireguard-go\n") found.push_back(pid);
    }
    return found;
  }

  // Traffic through the tunnel, both families, and a name lookup with the
  // resolver the networksetup fake now points at the peer.
  void expect_traffic_and_lookup() const {
    for (const auto& address : {peer_->tunnel_address(), peer_->tunnel_address6()}) {
      // The first packets wait for the handshake, which a loaded machine may
      // not finish within one ping's window.
      EXPECT_TRUE(answers(address)) << address;
      const Output pinged = ping(address);
      EXPECT_EQ(pinged.status, 0) << pinged.text;
    }
    EXPECT_NE(read_file(sandbox_->host("/etc/resolv.conf")).find("nameserver " + peer_->tunnel_address()),
              std::string::npos);
    EXPECT_NE(read_file(sandbox_->host("/etc/resolv.conf")).find("search " + SEARCH_DOMAIN + "\n"), std::string::npos);
    // The full name, and the short one through the tunnel's search domain.
    for (const std::string& name : {TEST_NAME, SHORT_NAME}) {
      const auto lookup = sandbox_->run_inside({"host", "-t", "A", name});
      EXPECT_EQ(lookup.status, 0) << lookup.out << lookup.err;
      EXPECT_NE(lookup.out.find(TEST_NAME + " has address " + peer_->tunnel_address()), std::string::npos)
          << lookup.out << lookup.err;
    }
  }

  // "down" leaves the host as it was before "up ": no interface, no
  // wireguard-go, the DNS settings back, no route to the endpoint.
  void expect_down_restores(const std::string& name, const std::string& endpoint) const {
    ASSERT_EQ(sandbox_->request("down\n"), OK);
    // The tear-down tells wireguard-go to end without waiting for it.
    eventually_on_network([&] { return !interface_exists(name) && wireguard_go().empty(); });
    EXPECT_FALSE(interface_exists(name));
    EXPECT_EQ(wireguard_go(), std::vector<pid_t>{});
    expect_host_restored(endpoint);
  }

  // The resolver and every service's DNS as before "up ", no route to the
  // endpoint, no file of the tunnel, and "status" answers down.
  void expect_host_restored(const std::string& endpoint) const {
    EXPECT_EQ(read_file(sandbox_->host("/etc/resolv.conf")), resolv_conf_before_);
    EXPECT_EQ(read_file(sandbox_->host(SERVICES)), services_before_);
    EXPECT_EQ(routes_to(endpoint), "");
    for (const auto& file : TUNNEL_FILES) EXPECT_FALSE(fs::exists(sandbox_->host(file))) << file;
    EXPECT_EQ(parse_status(sandbox_->request("status\n")).up, false);
  }

  // Kills the tunnel's wireguard-go and waits until its interface is gone.
  void kill_wireguard_go(const std::string& name) const {
    const auto started = wireguard_go();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(::kill(started.front(), SIGKILL), 0);
    ASSERT_TRUE(eventually_on_network([&] { return !interface_exists(name); })) << name;
  }

  // The command lines of the processes in the sandbox's namespace, by PID.
  std::map<pid_t, std::string> processes() const {
    std::istringstream pids(run_logged({"ip", "netns", "pids", peer_->ns()}, work_.path() / "pids.log").text);
    std::map<pid_t, std::string> found;
    for (pid_t pid; pids >> pid;) {
      std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      found[pid] = command;
    }
    return found;
  }

  // The processes of route monitors in the sandbox's namespace: the working
  // fake's shell and the ip it reads from.
  std::size_t monitor_processes() const {
    std::size_t found = 0;
    for (const auto& [pid, command] : processes()) {
      if (command.find("route -n monitor") != std::string::npos || command.starts_with("/usr/sbin/ip -o monitor ")) {
        ++found;
      }
    }
    return found;
  }

  // Whether the running daemon's monitor (the working fake) listens to the
  // kernel's routing messages already: its ip, a grandchild of the daemon,
  // holds a netlink socket with multicast groups. The monitor of a daemon
  // that was killed lives on until its next message and does not count.
  bool monitor_subscribed() const {
    for (const auto& [pid, command] : processes()) {
      if (!command.starts_with("/usr/sbin/ip -o monitor ")) continue;
      if (parent_of(parent_of(pid)) != sandbox_->daemon_pid()) continue;
      std::set<std::string> sockets;
      for (const auto& [fd, target] : descriptors_of(pid)) sockets.insert(target);
      std::istringstream table(read_file("/proc/" + std::to_string(pid) + "/net/netlink"));
      std::string line;
      std::getline(table, line);
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, protocol, port, groups, rmem, wmem, dump, locks, drops, inode;
        fields >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
        if (groups != "00000000" && sockets.contains("socket:[" + inode + "]")) return true;
      }
    }
    return false;
  }

  WorkDir work_;
  std::optional<Peer> peer_;        // goes after the sandbox, which lives in its namespace
  std::optional<Sandbox> sandbox_;  // goes first, with every process in it
  std::string resolv_conf_before_;
  std::string services_before_;
};

TEST_F(RealnetE2e, a_full_configuration_carries_pings_and_lookups_and_down_restores_the_host) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());

  ASSERT_EQ(sandbox_->request(up_request(conf("client.conf"))), OK) << sandbox_->daemon_stderr();

  const std::string name = interface();
  EXPECT_TRUE(interface_exists(name)) << name;
  EXPECT_EQ(wireguard_go().size(), 1u);
  expect_endpoint_route(peer_->endpoint(), peer_->veth_gateway());
  expect_traffic_and_lookup();

  const Status before = status();
  ASSERT_EQ(ping(peer_->tunnel_address()).status, 0);
  const Status after = status();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_TRUE(after.up);
  EXPECT_GE(after.handshake + 60, now);
  EXPECT_LE(after.handshake, now);
  EXPECT_GT(after.rx, before.rx);
  EXPECT_GT(after.tx, before.tx);

  expect_down_restores(name, peer_->endpoint());
}

TEST_F(RealnetE2e, wireguard_go_holds_nothing_of_the_daemon_but_the_standard_streams) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sandbox_->request(up_request(conf("client.conf"))), OK) << sandbox_->daemon_stderr();
  const auto started = wireguard_go();
  ASSERT_EQ(started.size(), 1u);
  const pid_t wireguard = started.front();

  std::set<std::string> daemons;  // what the daemon holds beyond its standard streams
  for (const auto& [fd, target] : descriptors_of(sandbox_->daemon_pid())) {
    if (fd > 2) daemons.insert(target);
  }
  ASSERT_FALSE(daemons.empty());  // at least its listening socket
  const auto control_sockets = socket_inodes_at(wireguard, "/var/run/zeltovpn-helper.sock");
  ASSERT_FALSE(control_sockets.empty());

  const Descriptors held = descriptors_of(wireguard);
  EXPECT_TRUE(held.contains(0) && held.contains(1) && held.contains(2));
  for (const auto& [fd, target] : held) {
    if (fd <= 2) continue;
    EXPECT_FALSE(daemons.contains(target)) << "descriptor " << fd << " is the daemon's " << target;
    EXPECT_FALSE(control_sockets.contains(target)) << "descriptor " << fd << " is a control socket " << target;
    EXPECT_FALSE(target.starts_with(STATE_DIR)) << "descriptor " << fd << " is the state file " << target;
  }
}

TEST_F(RealnetE2e, a_daemon_killed_and_started_again_finds_the_tunnel_and_tears_it_down) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(/*kept_alive=*/true));
  ASSERT_EQ(sandbox_->request(up_request(conf("client.conf"))), OK) << sandbox_->daemon_stderr();
  const std::string name = interface();
  const auto wireguard = wireguard_go();
  ASSERT_EQ(wireguard.size(), 1u);

  sandbox_->kill_daemon(SIGKILL);
  sandbox_->wait_restarted();

  EXPECT_EQ(wireguard_go(), wireguard);
  ASSERT_TRUE(answers(peer_->tunnel_address()));
  ASSERT_EQ(ping(peer_->tunnel_address()).status, 0);
  const Status found = status();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_TRUE(found.up);
  EXPECT_GE(found.handshake + 60, now);
  EXPECT_GT(found.rx, 0u);
  EXPECT_GT(found.tx, 0u);

  expect_down_restores(name, peer_->endpoint());
}

TEST_F(RealnetE2e, an_ipv6_endpoint_gets_its_host_route_through_the_ipv6_gateway_and_carries_traffic) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());

  ASSERT_EQ(sandbox_->request(up_request(conf("client6.conf"))), OK) << sandbox_->daemon_stderr();

  const std::string name = interface();
  expect_endpoint_route(peer_->endpoint6(), peer_->veth_gateway6());
  expect_traffic_and_lookup();
  const Status up = status();
  EXPECT_TRUE(up.up);
  EXPECT_GT(up.handshake, 0u);

  expect_down_restores(name, peer_->endpoint6());
}

// AllowedIPs that name the peer's tunnel subnets alone: only they go into
// the tunnel. Everything else, the endpoint included, leaves through the
// uplink as it did before "up ", so the endpoint needs no host route.
TEST_F(RealnetE2e, a_split_configuration_carries_the_peers_subnets_and_leaves_the_rest_outside) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sandbox_->request(up_request(conf("split.conf"))), OK) << sandbox_->daemon_stderr();
  const std::string name = interface();

  // The DNS server lies in the routed subnet: lookups go through the tunnel.
  expect_traffic_and_lookup();
  const std::string into_tunnel = route_taken_to(peer_->tunnel_address());
  EXPECT_NE(into_tunnel.find(" dev " + name + " "), std::string::npos) << into_tunnel;
  const std::pair<std::string, std::string> outside[] = {{peer_->outside_address(), peer_->veth_gateway()},
                                                         {peer_->outside_address6(), peer_->veth_gateway6()}};
  for (const auto& [address, gateway] : outside) {
    const std::string taken = route_taken_to(address);
    EXPECT_NE(taken.find(" via " + gateway + " dev zt-peer "), std::string::npos) << taken;
    EXPECT_TRUE(answers(address)) << address;
  }
  EXPECT_EQ(routes_to(peer_->endpoint()), "");
  EXPECT_EQ(routes_to("0.0.0.0/1"), "");
  EXPECT_EQ(routes_to("::/1"), "");
  EXPECT_TRUE(status().up);

  expect_down_restores(name, peer_->endpoint());
}

// Three peers, each in a namespace of its own, the first with the default
// routes: each answers through the tunnel, each endpoint has its host route
// through the uplink, "status" reports the first peer in whatever order wg
// lists them, and "down" removes every endpoint route.
TEST_F(RealnetE2e, three_peers_are_each_reached_and_status_reports_the_first) {
  peer_->add_peers();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sandbox_->request(up_request(conf("multi.conf"))), OK) << sandbox_->daemon_stderr();
  const std::string name = interface();

  const std::string endpoints[] = {peer_->endpoint(), peer_->extra_endpoint(2), peer_->extra_endpoint(3)};
  for (const std::string& endpoint : endpoints) expect_endpoint_route(endpoint, peer_->veth_gateway());
  for (const std::string& address :
       {peer_->tunnel_address(), peer_->extra_tunnel_address(2), peer_->extra_tunnel_address(3)}) {
    EXPECT_TRUE(answers(address)) << address;
    const Output pinged = ping(address);
    EXPECT_EQ(pinged.status, 0) << pinged.text;
  }
  // Peers 2 and 3 carry far more than the first, so that their numbers
  // cannot pass for its.
  for (const int k : {2, 3}) {
    const Output pinged =
        in_netns({"ping", "-q", "-c", "20", "-i", "0.05", "-s", "1000", peer_->extra_tunnel_address(k)});
    EXPECT_EQ(pinged.status, 0) << pinged.text;
  }

  const std::string first = trimmed(read_file(peer_->dir() / "peer.pub"));
  const auto before = transfers(name);
  const Status reported = status();
  const auto after = transfers(name);
  ASSERT_TRUE(before.contains(first) && after.contains(first));
  EXPECT_TRUE(reported.up);
  EXPECT_GE(reported.rx, before.at(first).rx);
  EXPECT_LE(reported.rx, after.at(first).rx);
  EXPECT_GE(reported.tx, before.at(first).tx);
  EXPECT_LE(reported.tx, after.at(first).tx);
  for (const int k : {2, 3}) {
    const std::string key = trimmed(read_file(peer_->dir() / ("peer" + std::to_string(k) + ".pub")));
    ASSERT_TRUE(before.contains(key)) << k;
    EXPECT_GT(before.at(key).tx, after.at(first).tx) << "peer " << k << " carried no more than the first";
  }

  expect_down_restores(name, peer_->endpoint());
  for (const std::string& endpoint : endpoints) EXPECT_EQ(routes_to(endpoint), "") << endpoint;
}

// A switch of uplink with three peers up: every endpoint's host route moves
// to the new gateway, and each peer answers through the tunnel again.
TEST_F(RealnetE2e, three_peers_follow_a_switch_of_uplink_with_every_endpoint_route) {
  peer_->add_peers();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sandbox_->request(up_request(conf("multi.conf"))), OK) << sandbox_->daemon_stderr();
  const std::string name = interface();
  const std::string addresses[] = {peer_->tunnel_address(), peer_->extra_tunnel_address(2),
                                   peer_->extra_tunnel_address(3)};
  for (const std::string& address : addresses) ASSERT_TRUE(answers(address)) << address;
  ASSERT_TRUE(eventually_on_network([&] { return monitor_subscribed(); }));

  peer_->switch_uplink();

  for (const std::string& address : addresses) EXPECT_TRUE(answers(address)) << address << sandbox_->daemon_stderr();
  const std::string endpoints[] = {peer_->endpoint(), peer_->extra_endpoint(2), peer_->extra_endpoint(3)};
  for (const std::string& endpoint : endpoints) expect_endpoint_route(endpoint, peer_->second_gateway(), "zt-peer2");
  expect_down_restores(name, peer_->endpoint());
  for (const std::string& endpoint : endpoints) EXPECT_EQ(routes_to(endpoint), "") << endpoint;
}

// Which endpoint the tunnel is brought up with.
struct Endpoint {
  const char* name;
  const char* conf;
  bool ipv6;
};
void PrintTo(const Endpoint& endpoint, std::ostream* out) { *out << endpoint.name; }

class RealnetSwitchE2e : public RealnetE2e, public ::testing::WithParamInterface<Endpoint> {};

// A laptop moving to another network: the default routes move to the second
// uplink and the first one goes down, taking the endpoint's host route with
// it. The daemon notices on its own and routes the endpoint through the new
// gateway, and traffic through the tunnel flows again.
TEST_P(RealnetSwitchE2e, the_tunnel_follows_a_switch_of_uplink_and_down_removes_the_new_endpoint_route) {
  const Endpoint& endpoint = GetParam();
  const std::string address = endpoint.ipv6 ? peer_->endpoint6() : peer_->endpoint();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sandbox_->request(up_request(conf(endpoint.conf))), OK) << sandbox_->daemon_stderr();
  const std::string name = interface();
  expect_endpoint_route(address, endpoint.ipv6 ? peer_->veth_gateway6() : peer_->veth_gateway());
  ASSERT_TRUE(answers(peer_->tunnel_address()));
  ASSERT_TRUE(eventually_on_network([&] { return monitor_subscribed(); }));

  peer_->switch_uplink();

  EXPECT_TRUE(answers(peer_->tunnel_address())) << sandbox_->daemon_stderr();
  EXPECT_TRUE(answers(peer_->tunnel_address6()));
  expect_endpoint_route(address, endpoint.ipv6 ? peer_->second_gateway6() : peer_->second_gateway(), "zt-peer2");
  EXPECT_TRUE(status().up);
  expect_down_restores(name, address);
  EXPECT_TRUE(eventually_on_network([&] { return monitor_processes() == 0; }));
}

// launchd restarted the daemon under a live tunnel: the new daemon leaves the
// tunnel as it is and follows the network for it from then on.
TEST_F(RealnetE2e, a_daemon_started_again_under_a_live_tunnel_follows_a_switch_of_uplink) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(/*kept_alive=*/true));
  ASSERT_EQ(sandbox_->request(up_request(conf("client.conf"))), OK) << sandbox_->daemon_stderr();
  const std::string name = interface();
  sandbox_->kill_daemon(SIGKILL);
  sandbox_->wait_restarted();
  ASSERT_TRUE(answers(peer_->tunnel_address()));
  ASSERT_TRUE(eventually_on_network([&] { return monitor_subscribed(); }));

  peer_->switch_uplink();

  EXPECT_TRUE(answers(peer_->tunnel_address())) << sandbox_->daemon_stderr();
  expect_endpoint_route(peer_->endpoint(), peer_->second_gateway(), "zt-peer2");
  expect_down_restores(name, peer_->endpoint());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, RealnetSwitchE2e,
                         ::testing::Values(Endpoint{"ipv4_endpoint", "client.conf", false},
                                           Endpoint{"ipv6_endpoint", "client6.conf", true}),
                         [](const auto& endpoint) { return std::string(endpoint.param.name); });

// wireguard-go ending on its own takes the interface and the split routes
// with it; the routing messages of that are the only event. Left as it was,
// every service would keep the dead tunnel's DNS server.
TEST_F(RealnetE2e, a_tunnel_whose_wireguard_go_dies_is_undone_without_a_request) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sandbox_->request(up_request(conf("client.conf"))), OK) << sandbox_->daemon_stderr();
  ASSERT_NE(read_file(sandbox_->host("/etc/resolv.conf")), resolv_conf_before_);
  // A monitor that starts listening only after the interface vanished would
  // have nothing to report.
  ASSERT_TRUE(eventually_on_network([&] { return monitor_subscribed(); }));

  ASSERT_NO_FATAL_FAILURE(kill_wireguard_go(interface()));

  const fs::path state = sandbox_->host(STATE_FILE);
  EXPECT_TRUE(eventually_on_network([&] { return !fs::exists(state); })) << sandbox_->daemon_stderr();
  EXPECT_TRUE(eventually_on_network([&] { return monitor_processes() == 0; }));
  expect_host_restored(peer_->endpoint());
}

// The host went down with the tunnel (power loss, a crash of both): the
// daemon that starts next finds the record, sees the tunnel is gone and puts
// the host back before it answers anyone.
TEST_F(RealnetE2e, a_fresh_daemon_restores_the_host_by_itself_when_the_tunnel_died_with_the_last) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(/*kept_alive=*/true));
  ASSERT_EQ(sandbox_->request(up_request(conf("client.conf"))), OK) << sandbox_->daemon_stderr();
  ASSERT_TRUE(fs::exists(sandbox_->host(STATE_FILE)));

  // Stopped first, so that the old daemon cannot see the tunnel die.
  sandbox_->kill_daemon(SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(kill_wireguard_go(interface()));
  sandbox_->kill_daemon(SIGKILL);
  sandbox_->wait_restarted();

  // The second check, a second after the first, is a pending moment of the
  // daemon, which serves meanwhile; the restore needs no request.
  EXPECT_EQ(parse_status(sandbox_->request("status\n")).up, false);
  EXPECT_TRUE(eventually_on_network([&] { return !fs::exists(sandbox_->host(STATE_FILE)); }));
  expect_host_restored(peer_->endpoint());
  // The killed daemon's monitor ends at its next message; the new one starts none.
  EXPECT_TRUE(eventually_on_network([&] { return monitor_processes() == 0; }));
}

}  // namespace
