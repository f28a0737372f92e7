// What "up " decides from the configuration's text is refused before anything
// changes, an earlier tunnel included; and a numeric Endpoint is routed as it
// is written, whatever wg reports for the peer later or at once.
#include <map>
#include <set>
#include <string>

#include "tunnel.h"

namespace {

using namespace harness;

class EndpointsE2e : public SandboxTest {};

std::string with(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// wg reports the peer at the source of the last handshake it authenticated:
// a replayed initiation from 10.20.0.5 moves the report there.
const std::string WG_REPORTS_A_REPLAY = R"sh(
[ "$1 $3" = 'show endpoints' ] && cat /harness/wg-endpoints
true
)sh";

TEST_F(EndpointsE2e, a_replayed_endpoint_report_does_not_move_a_numeric_endpoints_route) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.script("wg", WG_REPORTS_A_REPLAY);
  write_file(sandbox.host("/harness/wg-endpoints"), "cHVibGlj\t10.20.0.5:4444\n");
  sandbox.start();

  ASSERT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  sandbox.wait_for_monitors(1);

  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))).head, "utun7\n203.0.113.7\n");
  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)), "192.0.2.1\n10.8.0.1\n10.8.0.9\nroute 203.0.113.7 192.0.2.1\n");
  for (const Command& command : only(requested(sandbox), ROUTE_TOOL)) {
    for (const std::string& arg : command.args) EXPECT_NE(arg, "10.20.0.5");
  }
  EXPECT_EQ(events_starting(sandbox, "warn endpoint pinned as configured"),
            std::vector<std::string>{"warn endpoint pinned as configured: configured 203.0.113.7, wg reports 10.20.0.5"});

  // A change of the network follows the pinned address, not the report.
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
  sandbox.route_event("RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>");
  EXPECT_TRUE(eventually([&] { return read_file(sandbox.host(FOLLOW_FILE)).find("route 203.0.113.7 192.0.2.254\n") !=
                                      std::string::npos; },
                         WAIT_LIMIT));
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
  for (const Command& command : only(requested(sandbox), ROUTE_TOOL)) {
    for (const std::string& arg : command.args) EXPECT_NE(arg, "10.20.0.5");
  }
}

TEST_F(EndpointsE2e, what_the_text_alone_refuses_leaves_the_running_tunnel_and_the_host_as_they_were) {
  using namespace std::string_literals;
  const std::string split = with(FULL_CONF, "AllowedIPs = 0.0.0.0/0, ::/0", "AllowedIPs = 10.20.0.0/16");
  struct Case {
    std::string conf;
    std::string error;
  };
  const Case cases[] = {
      // A numeric Endpoint the tunnel's own traffic would go to.
      {with(FULL_CONF, "203.0.113.7:51820", "127.0.0.1:51820"), "недопустимый адрес сервера: 127.0.0.1"},
      {with(FULL_CONF, "203.0.113.7:51820", "[::ffff:203.0.113.7]:51820"),
       "недопустимый адрес сервера: ::ffff:203.0.113.7"},
      {with(FULL_CONF, "203.0.113.7:51820", "10.8.0.9:53"), "недопустимый адрес сервера: 10.8.0.9"},
      {with(FULL_CONF, "203.0.113.7:51820", "[fd00::2]:51820"), "недопустимый адрес сервера: fd00::2"},
      // White space that wg keeps, which it would refuse after the tear-down.
      {with(FULL_CONF, "0.0.0.0/0, ::/0", "0.0.0.0/0, ::/0\xC2\xA0"),
       "недопустимый пробельный символ в строке 9 конфигурации"},
      {with(FULL_CONF, "PublicKey", "\xE2\x80\xA8PublicKey"), "недопустимый пробельный символ в строке 7 конфигурации"},
      {with(FULL_CONF, "Address = ", "Address =\xE3\x80\x80"), "недопустимый пробельный символ в строке 3 конфигурации"},
      // An Address entry the one reader of prefixes does not read.
      {with(FULL_CONF, "10.8.0.2/32", "10.8.0.2/+24"), "недопустимое значение Address: 10.8.0.2/+24"},
      // A split route the host itself needs.
      {with(split, "10.20.0.0/16", "10.20.0.0/16, 127.0.0.1/32"), "маршрут нужен самой системе: 127.0.0.1/32"},
      {with(split, "10.20.0.0/16", "169.254.0.0/16"), "маршрут нужен самой системе: 169.254.0.0/16"},
      {with(split, "10.20.0.0/16", "fe80::/64"), "маршрут нужен самой системе: fe80::/64"},
      {with(split, "10.20.0.0/16", "224.0.0.251"), "маршрут нужен самой системе: 224.0.0.251/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.script("wireguard-go", WIREGUARD_GO_SERVING);
    sandbox.script("pkill", PKILL_SIGNALS);
    sandbox.start();
    ASSERT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
    sandbox.wait_for_monitors(1);
    const Commands before = sandbox.commands();
    std::map<std::string, std::string> files;
    for (const std::string& file : {STATE_FILE, FOLLOW_FILE, CONF_FILE, TUN_NAME_FILE}) {
      files[file] = read_file(sandbox.host(file));
    }
    const std::string host_routes = read_file(sandbox.host("/harness/host-routes"));
    const std::map<std::string, std::string> dns = host_dns(sandbox, HOST_SERVICES);

    EXPECT_EQ(sandbox.request(up_request(c.conf)), error_reply(c.error));

    EXPECT_EQ(since(sandbox, before), Commands{});
    for (const auto& [file, content] : files) EXPECT_EQ(read_file(sandbox.host(file)), content) << file;
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), host_routes);
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns);
    EXPECT_EQ(processes_running(sandbox, "wireguard-go-utun7"), 1);
  }
}

// Two sections of one key: wg keeps the later AllowedIPs, so a /0 of the
// earlier one must not take everything into a tunnel that routes none of it.
TEST_F(EndpointsE2e, a_peer_named_twice_is_routed_by_its_later_section) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();
  const std::string conf = FULL_CONF + "[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 10.20.0.0/16\n";

  ASSERT_EQ(sandbox.request(up_request(conf)), OK);
  sandbox.wait_for_monitors(1);

  // The endpoint lies outside 10.20.0.0/16: it needs no host route.
  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL),
            (Commands{route({"-nq", "add", "-net", "10.20.0.0/16", "-interface", "utun7"}), MONITOR}));
}

}  // namespace
