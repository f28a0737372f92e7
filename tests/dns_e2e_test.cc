// The host's own DNS values are never lost: "up " records each service's
// servers and search domains before it changes them, "down" gives back what
// was recorded, and neither a query or a restore that failed nor a name that
// networksetup would misread costs a value. The unchanged daemon in the
// sandbox over the networksetup store of tests/fakes, with a test's failures
// scripted in front of it.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rounds.h"
#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// One service with nothing of its own, which is recorded as "Empty", and one with both servers and
// search domains to lose. The blanks in the second name also show that a name travels as a single
// argument.
const std::vector<Service> SERVICES = {
    {.name = "Wi-Fi"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n", .search = "home.arpa\n"},
};

// One server and one search domain, so "up " has to query and set both kinds of value on each
// service it takes over.
const std::string CONF =
    "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1, corp.example\n"
    "[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.7:51820\n";

// wg shows the configuration's peer, so that a re-check finds the tunnel ours.
const std::string WG_SHOWS_THE_PEER = "[ \"$1\" = show ] && printf 'cHVibGlj\\t203.0.113.7:51820\\n'\ntrue\n";

// A networksetup that answers `ARGS` (its first two arguments, "-getdnsservers
// Wi-Fi" say) by running `failure`, and everything else from the store.
std::string store_failing(const std::string& args, const std::string& failure) {
  // The test stands in front of the store's script, so `failure` must end the script itself or the
  // store answers as well. The first two arguments are joined by one blank: a command with a
  // single argument has to be given with a blank at its end, as in "-listallnetworkservices ".
  // `args` is placed between single quotes and must not contain one.
  return "if [ \"$1 $2\" = '" + args + "' ]; then " + failure + "; fi\n" + NETWORKSETUP_STORE;
}
// The same, only until it has failed once.
std::string store_failing_once(const std::string& args, const std::string& failure) {
  // The marker file is created before the failure runs, so the second matching call already goes
  // to the store. The marker has one fixed name, so a sandbox has room for one such failure only.
  return "if [ \"$1 $2\" = '" + args + "' ] && [ ! -e /harness/failed-once ]; then : >/harness/failed-once; " +
         failure + "; fi\n" + NETWORKSETUP_STORE;
}

// The message goes to standard output, where an answer would be, so only the status and the form
// of the text tell it from one.
const std::string ERROR_EXIT = "echo '** Error: The parameters were not valid.'; exit 4";
// Past the daemon's bound for a query, which then kills it.
const std::string HANG = "sleep 60";

std::size_t runs_of(const Commands& commands, const Command& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

// The record has the interface on its first line and the endpoint's host route on the second,
// blank if there is none. Then comes a line for each saved value: the service, a TAB and its
// servers, or the service, the byte 0x1F and its search domains. "Wi-Fi\tEmpty" says that Wi-Fi
// had no servers of its own.
std::string state_of(const Sandbox& sandbox) { return read_file(sandbox.host(STATE_FILE)); }

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a re-check of the tunnel of CONF asks when it finds SERVICES as "up "
// left them: wg, the gateway, the endpoint's route, the listing, each
// service's servers and search domains.
const Commands RECHECK_QUERIES = {show_endpoints("utun7"),
                                  route({"-n", "get", "default"}),
                                  route({"-n", "get", "-host", "203.0.113.7"}),
                                  LIST_SERVICES,
                                  networksetup({"-getdnsservers", "Wi-Fi"}),
                                  networksetup({"-getsearchdomains", "Wi-Fi"}),
                                  networksetup({"-getdnsservers", "USB 10/100 LAN"}),
                                  networksetup({"-getsearchdomains", "USB 10/100 LAN"})};

class DnsE2e : public SandboxTest {};

TEST_F(DnsE2e, a_service_whose_query_fails_twice_is_left_as_it_is_and_up_still_sets_the_others) {
  struct Case {
    const char* name;
    std::string networksetup;
    Command asked_twice;
  };
  const std::string USB = "USB 10/100 LAN";
  // The third case exits with 0, so the status alone must not make an answer count. The hang ends
  // only when the daemon's time limit does, which makes that case slower than the others.
  const Case cases[] = {
      {"its servers", store_failing("-getdnsservers " + USB, ERROR_EXIT), networksetup({"-getdnsservers", USB})},
      {"its search domains", store_failing("-getsearchdomains " + USB, ERROR_EXIT),
       networksetup({"-getsearchdomains", USB})},
      {"an answer in a form not known", store_failing("-getdnsservers " + USB, "echo '** Error: busy.'; exit 0"),
       networksetup({"-getdnsservers", USB})},
      {"a hang past the bound", store_failing("-getdnsservers " + USB, HANG), networksetup({"-getdnsservers", USB})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case, so that no record, event or counted command carries over from
    // the one before.
    Sandbox sandbox;
    fake_a_mac(sandbox, SERVICES);
    sandbox.script("networksetup", c.networksetup);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(CONF)), OK);

    // Asked once more, then left alone: not changed, not recorded.
    EXPECT_EQ(runs_of(requested(sandbox), c.asked_twice), 2u);
    // Both kinds of value stay, though only one of the two queries failed: a service is taken over
    // whole or not at all. In the second case the servers were read without trouble and are still
    // not changed.
    EXPECT_EQ(host_dns(sandbox, SERVICES)[USB], "192.0.2.53\n192.0.2.54\n");
    EXPECT_EQ(host_search(sandbox, SERVICES)[USB], "home.arpa\n");
    // A record made without a readable answer would have "down" write a wrong value over the
    // host's own.
    EXPECT_FALSE(holds(state_of(sandbox), USB)) << state_of(sandbox);
    EXPECT_EQ(events_starting(sandbox, "warn network service " + USB + " left as it is").size(), 1u);
    // The other service is taken over as ever.
    EXPECT_TRUE(holds(state_of(sandbox), "Wi-Fi\tEmpty")) << state_of(sandbox);
    EXPECT_EQ(host_dns(sandbox, SERVICES)["Wi-Fi"], "10.8.0.1\n");
    EXPECT_EQ(host_search(sandbox, SERVICES)["Wi-Fi"], "corp.example\n");

    EXPECT_EQ(sandbox.request("down\n"), OK);
    // The scripted failure is still in place here. "down" works from the record and does not
    // depend on the query that fails.
    EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
    EXPECT_EQ(host_search(sandbox, SERVICES)[USB], "home.arpa\n");
  }
}

TEST_F(DnsE2e, a_query_that_fails_once_is_asked_again_and_its_answer_recorded) {
  const std::string USB = "USB 10/100 LAN";
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  sandbox.script("networksetup", store_failing_once("-getdnsservers " + USB, ERROR_EXIT));
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(CONF)), OK);

  // Two runs are the failure and the one repeat. A third would mean that a good answer was asked
  // for again.
  EXPECT_EQ(runs_of(requested(sandbox), networksetup({"-getdnsservers", USB})), 2u);
  // networksetup answers with one server a line; the record joins them with blanks on a single
  // line.
  EXPECT_TRUE(holds(state_of(sandbox), USB + "\t192.0.2.53 192.0.2.54")) << state_of(sandbox);
  EXPECT_EQ(host_dns(sandbox, SERVICES)[USB], "10.8.0.1\n");
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
}

TEST_F(DnsE2e, an_answer_of_nothing_set_is_read_by_its_form_whatever_its_words) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Both answers come with status 0, like "** Error: busy." in the test above, but they must be
  // taken as "nothing set" where that one is taken as no answer. Matching the English sentence
  // word for word would fail on both.
  const Case cases[] = {
      {"a curly apostrophe", "There aren\xE2\x80\x99t any DNS Servers set on Wi-Fi."},
      {"another language",
       "\xD0\x9D\xD0\xB5\xD1\x82 DNS-\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBE\xD0\xB2 "
       "\xD0\xB4\xD0\xBB\xD1\x8F Wi-Fi."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fake_a_mac(sandbox, SERVICES);
    // The answer stands between single quotes in the script, so it cannot hold a plain apostrophe.
    // The curly one is made of other bytes and does no harm there.
    sandbox.script("networksetup", store_failing("-getdnsservers Wi-Fi", "echo '" + c.answer + "'; exit 0"));
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(CONF)), OK);
    EXPECT_TRUE(holds(state_of(sandbox), "Wi-Fi\tEmpty")) << state_of(sandbox);
    EXPECT_EQ(sandbox.request("down\n"), OK);

    // "Empty" is the word networksetup takes for clearing a list. The single run is the restore,
    // since "up " sets the tunnel's servers instead.
    EXPECT_EQ(runs_of(requested(sandbox), networksetup({"-setdnsservers", "Wi-Fi", "Empty"})), 1u);
    EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
  }
}

TEST_F(DnsE2e, a_new_service_whose_query_fails_in_a_re_check_is_left_as_it_is) {
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  sandbox.script("wg", WG_SHOWS_THE_PEER);
  sandbox.start();
  EXPECT_EQ(sandbox.request(up_request(CONF)), OK);
  // An event sent before the monitor runs would reach nobody, and the wait for the re-check below
  // would have nothing to find.
  sandbox.wait_for_monitors(1);
  std::vector<Service> services = SERVICES;
  services.push_back({.name = "iPhone USB", .servers = "192.0.2.99\n"});
  // The service appears, and its query starts to fail, only after "up " is done, so it is the
  // re-check that meets both for the first time.
  set_services(sandbox, services);
  sandbox.script("networksetup", store_failing("-getdnsservers iPhone USB", ERROR_EXIT));
  const Command query = networksetup({"-getdnsservers", "iPhone USB"});

  // The event's text changes nothing on the fake host. It only sets off a re-check, which finds
  // the new service through its own listing.
  sandbox.route_event("RTM_IFINFO: iface status change: len 112, if# 4, flags:<UP,BROADCAST,RUNNING>");

  // The saved services checked, the new one's servers asked twice (its search
  // domains between) and left alone.
  const Command search_query = networksetup({"-getsearchdomains", "iPhone USB"});
  // The repeat comes after the service's other query rather than straight after the failure, so
  // the order of these three commands matters to the comparison.
  EXPECT_EQ(commands_of_round(sandbox, "re-check", 1), (RECHECK_QUERIES + Commands{query, search_query, query}));
  const std::vector<std::string> events = events_of_round(sandbox, "re-check", 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& event) {
                            return event.starts_with("warn network service iPhone USB left as it is");
                          }),
            1)
      << testing::PrintToString(events);
  EXPECT_FALSE(holds(state_of(sandbox), "iPhone USB")) << state_of(sandbox);
  EXPECT_EQ(host_dns(sandbox, services)["iPhone USB"], "192.0.2.99\n");
  // These two look at every command since the daemon started, so a change made outside the
  // re-check would show as well.
  EXPECT_EQ(runs_of(sandbox.commands(), networksetup({"-setdnsservers", "iPhone USB", "10.8.0.1"})), 0u);
  EXPECT_EQ(runs_of(sandbox.commands(), networksetup({"-setsearchdomains", "iPhone USB", "corp.example"})), 0u);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
}

TEST_F(DnsE2e, a_re_check_sets_nothing_again_on_an_answer_it_cannot_read) {
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  sandbox.script("wg", WG_SHOWS_THE_PEER);
  sandbox.start();
  EXPECT_EQ(sandbox.request(up_request(CONF)), OK);
  sandbox.wait_for_monitors(1);
  // Wi-Fi lost the tunnel's servers, but its answer cannot be read.
  write_file(sandbox.host(dns_store("Wi-Fi")), "");
  // The answer exits with 0 but has no known form. The store behind it is really empty, so a
  // re-check that took the text for "no servers" would set the tunnel's again.
  sandbox.script("networksetup", store_failing("-getdnsservers Wi-Fi", "echo '** Error: busy.'; exit 0"));

  // "up " itself set these servers on Wi-Fi, so only the commands after this point may be searched
  // for a second change.
  const Commands before = sandbox.commands();
  sandbox.route_event("RTM_IFINFO: iface status change: len 112, if# 4, flags:<UP,BROADCAST,RUNNING>");

  // Wi-Fi is queried just once. Unlike a new service, one that is already recorded is not asked
  // again in the same round, because its own values are already saved.
  EXPECT_EQ(commands_of_round(sandbox, "re-check", 1), RECHECK_QUERIES) << "queries alone";
  EXPECT_EQ(runs_of(since(sandbox, before), networksetup({"-setdnsservers", "Wi-Fi", "10.8.0.1"})), 0u);
  EXPECT_EQ(read_file(sandbox.host(dns_store("Wi-Fi"))), "");
}

// A record of an earlier tunnel, put in place once the daemon's start-up is
// over, so that "down" is what restores it.
void record_a_tunnel(Sandbox& sandbox, const std::string& record) {
  // The answer shows that the start-up is over. A record found during the start-up would be
  // restored there, and "down" would have nothing left to do.
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(STATE_FILE), record);
}

// The second line is blank because no host route was added. Old VPN stands for a service that the
// host no longer has. A hex escape takes in every hex digit that follows: "\x1Fhome" ends before
// the h, but a domain starting with a to f would need the literal split after \x1F.
const std::string RECORD =
    "utun7\n\nWi-Fi\tEmpty\nUSB 10/100 LAN\t192.0.2.53 192.0.2.54\nOld VPN\t192.0.2.77\n"
    "USB 10/100 LAN\x1Fhome.arpa";

TEST_F(DnsE2e, a_restore_that_fails_twice_stays_in_the_record_for_the_next_down) {
  const std::string USB = "USB 10/100 LAN";
  Sandbox sandbox;
  // Both services hold the tunnel's server, as "up " would have left them, so a restore that did
  // not happen can be seen in the store.
  fake_a_mac(sandbox, {{.name = "Wi-Fi", .servers = "10.8.0.1\n"}, {.name = USB, .servers = "10.8.0.1\n"}});
  sandbox.script("networksetup", store_failing("-setdnsservers " + USB, ERROR_EXIT));
  sandbox.start();
  record_a_tunnel(sandbox, RECORD);

  // The answer is OK although a restore failed. What is still owed shows in the record and the
  // events, not in the reply.
  EXPECT_EQ(sandbox.request("down\n"), OK);

  const Command restore = networksetup({"-setdnsservers", USB, "192.0.2.53", "192.0.2.54"});
  EXPECT_EQ(runs_of(requested(sandbox), restore), 2u);
  // What was restored is gone from the record. The service that networksetup
  // no longer lists (it answered "not a recognized network service") stays
  // until a second listing lacks it too.
  EXPECT_EQ(state_of(sandbox),
            "utun7\n\nOld VPN\t192.0.2.77\n" + USB + "\t192.0.2.53 192.0.2.54\nunlisted Old VPN\nunfinished");
  // One listing without the service is not enough to give it up. The "unlisted" line carries that
  // first miss over to the next "down", which is the one that may drop the entry.
  EXPECT_EQ(events_starting(sandbox, "info network service Old VPN is no longer listed").size(), 0u);
  EXPECT_EQ(events_starting(sandbox, "warn network service " + USB + ": its DNS servers were not restored").size(), 1u);
  EXPECT_EQ(read_file(sandbox.host(dns_store("Wi-Fi"))), "");
  // The search domains came back although the servers of the same service failed. The two are
  // separate entries, and only the one that failed stays in the record.
  EXPECT_EQ(host_search(sandbox, {{.name = USB}})[USB], "home.arpa\n");

  // The next "down" tries again, and once it succeeds the record goes.
  sandbox.script("networksetup", NETWORKSETUP_STORE);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(read_file(sandbox.host(dns_store(USB))), "192.0.2.53\n192.0.2.54\n");
  EXPECT_EQ(events_starting(sandbox, "info network service Old VPN is no longer listed").size(), 1u);
  EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
}

TEST_F(DnsE2e, a_restore_that_fails_once_is_run_again_and_the_record_goes) {
  const std::string USB = "USB 10/100 LAN";
  Sandbox sandbox;
  fake_a_mac(sandbox, {{.name = "Wi-Fi", .servers = "10.8.0.1\n"}, {.name = USB, .servers = "10.8.0.1\n"}});
  sandbox.script("networksetup", store_failing_once("-setdnsservers " + USB, ERROR_EXIT));
  sandbox.start();
  record_a_tunnel(sandbox, "utun7\n\nWi-Fi\tEmpty\nUSB 10/100 LAN\t192.0.2.53 192.0.2.54\nUSB 10/100 LAN\x1Fhome.arpa");

  EXPECT_EQ(sandbox.request("down\n"), OK);

  // Both runs belong to the one "down": the failure, then the repeat that succeeds. Nothing is
  // left for a later request, so the record can go.
  EXPECT_EQ(runs_of(requested(sandbox), networksetup({"-setdnsservers", USB, "192.0.2.53", "192.0.2.54"})), 2u);
  EXPECT_EQ(read_file(sandbox.host(dns_store(USB))), "192.0.2.53\n192.0.2.54\n");
  EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
}

TEST_F(DnsE2e, a_service_that_failed_is_kept_while_the_listing_cannot_tell_whether_it_is_gone) {
  Sandbox sandbox;
  fake_a_mac(sandbox, {{.name = "Wi-Fi", .servers = "10.8.0.1\n"}});
  // The blank at the end belongs to the match: with no second argument, "$1 $2" is the option
  // followed by one blank.
  sandbox.script("networksetup", store_failing("-listallnetworkservices ", "exit 1"));
  sandbox.start();
  record_a_tunnel(sandbox, "utun7\n\nWi-Fi\tEmpty\nOld VPN\t192.0.2.77");

  EXPECT_EQ(sandbox.request("down\n"), OK);

  // Each service is tried once before the failed one gets its second try, and the listing is asked
  // for last, when something is still not restored.
  EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL),
            (Commands{networksetup({"-setdnsservers", "Old VPN", "192.0.2.77"}),
                      networksetup({"-setdnsservers", "Wi-Fi", "Empty"}),
                      networksetup({"-setdnsservers", "Old VPN", "192.0.2.77"}), LIST_SERVICES}));
  // There is no "unlisted" line here: a listing that failed is not counted as one that lacks the
  // service.
  EXPECT_EQ(state_of(sandbox), "utun7\n\nOld VPN\t192.0.2.77\nunfinished");
}

// A listing of the legend line alone (a partial answer, or a host without
// services) cannot tell that a service is gone: what is still to be restored
// stays for the next "down", which restores it.
TEST_F(DnsE2e, a_listing_of_the_legend_line_alone_keeps_what_is_still_to_be_restored) {
  Sandbox sandbox;
  fake_a_mac(sandbox, {{.name = "Wi-Fi", .servers = "10.8.0.1\n"}});
  // The legend is printed before the store is reached, with status 0, so the listing looks like a
  // success that names no service. The second part makes Wi-Fi's restore fail, since without a
  // failure the listing would not be needed.
  sandbox.script("networksetup",
                 "[ \"$1\" = -listallnetworkservices ] && { echo 'An asterisk (*) denotes that a network service is "
                 "disabled.'; exit 0; }\n" +
                     store_failing("-setdnsservers Wi-Fi", ERROR_EXIT));
  sandbox.start();
  record_a_tunnel(sandbox, "utun7\n\nWi-Fi\tEmpty");

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(runs_of(requested(sandbox), LIST_SERVICES), 1u);
  // Wi-Fi is absent from that listing and yet gets no "unlisted" line, so a second such listing
  // could not drop it either.
  EXPECT_EQ(state_of(sandbox), "utun7\n\nWi-Fi\tEmpty\nunfinished");
  EXPECT_EQ(events_starting(sandbox, "info network service Wi-Fi is no longer listed").size(), 0u);

  sandbox.script("networksetup", NETWORKSETUP_STORE);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(read_file(sandbox.host(dns_store("Wi-Fi"))), "");
  EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
}

// ---- what "up " sets and records, and what "down" gives back ----

// A service with search domains of its own and one with servers of its own.
const std::vector<Service> SEARCH_SERVICES = {
    {.name = "Wi-Fi", .search = "home.arpa\n"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n"},
};

// DNS lines and how the daemon must split them. An empty list means more than "no values": that
// kind is then not queried, changed, recorded or restored.
struct DnsLineCase {
  const char* name;
  std::string lines;
  Args servers;
  Args domains;
};

// What set_dns runs for `c`: the listing, the queries of each service, then
// (once recorded) its servers and then its search domains.
Commands dns_commands(const DnsLineCase& c) {
  // With nothing to set, not even the listing runs.
  if (c.servers.empty() && c.domains.empty()) return {};
  Commands out = {LIST_SERVICES};
  // All queries come before the first change, so the record can be complete before the host is
  // touched. Two servers and no domain give 1 listing, 2 queries and 2 changes; servers and
  // domains together give 1, 4 and 4.
  for (const auto& service : SEARCH_SERVICES) {
    if (!c.servers.empty()) out.push_back(networksetup({"-getdnsservers", service.name}));
    if (!c.domains.empty()) out.push_back(networksetup({"-getsearchdomains", service.name}));
  }
  for (const auto& service : SEARCH_SERVICES) {
    for (const auto& [option, values] : {std::pair{"-setdnsservers", c.servers}, {"-setsearchdomains", c.domains}}) {
      if (values.empty()) continue;
      Args change = {option, service.name};
      change.insert(change.end(), values.begin(), values.end());
      out.push_back(networksetup(change));
    }
  }
  return out;
}

// The form in which the fake store keeps values, so the result can be compared with a service's
// `servers` or `search`. No values give the empty text.
std::string one_a_line(const Args& values) {
  std::string out;
  for (const auto& value : values) out += value + "\n";
  return out;
}

TEST_F(DnsE2e, dns_lines_set_servers_and_search_domains_record_both_and_down_restores_both) {
  // Commas and blanks both separate entries, empty ones are skipped, several DNS lines add up, and
  // the key may be in lower case. An address keeps its spelling, as FD00::1 shows. An entry that
  // is neither an address nor a valid host name is dropped without failing the request: a leading
  // hyphen, an underscore, a prefix length, a letter outside ASCII.
  const DnsLineCase cases[] = {
      {"servers only", "DNS = 10.8.0.1, 10.8.0.9\n", {"10.8.0.1", "10.8.0.9"}, {}},
      {"search domains only", "DNS = corp.example, intranet\n", {}, {"corp.example", "intranet"}},
      {"mixed", "DNS = 10.8.0.1, corp.example, fd00::53\n", {"10.8.0.1", "fd00::53"}, {"corp.example"}},
      {"IPv6 servers", "DNS = 2001:db8::53, FD00::1\n", {"2001:db8::53", "FD00::1"}, {}},
      {"invalid names only", "DNS = -corp.example, corp_example, 10.8.0.1/32, caf\xC3\xA9.example\n", {}, {}},
      {"invalid names beside a server", "DNS = 10.8.0.1, -setdnsservers, a_b\n", {"10.8.0.1"}, {}},
      {"a comment", "DNS = 10.8.0.1 # corp.example, lab\n", {"10.8.0.1"}, {}},
      {"blanks and empty entries",
       "DNS = 10.8.0.1  10.8.0.9\tcorp.example ,, lab,\n",
       {"10.8.0.1", "10.8.0.9"},
       {"corp.example", "lab"}},
      {"two lines", "DNS = corp.example\ndns = 10.8.0.1\n", {"10.8.0.1"}, {"corp.example"}},
  };
  // For each service its servers, then its search domains, as the record must hold them. Each
  // service lacks one of the two, so "Empty" is checked for both kinds.
  const std::map<std::string, std::pair<std::string, std::string>> saved = {
      {"Wi-Fi", {"Empty", "home.arpa"}}, {"USB 10/100 LAN", {"192.0.2.53", "Empty"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_host(sandbox, SEARCH_SERVICES);
    sandbox.start();

    // The configuration has no peer and so no endpoint, which is why the second line of the
    // expected record is blank.
    ASSERT_EQ(sandbox.request(up_request("Address = 10.8.0.2/32\n" + c.lines)), OK);

    EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL), dns_commands(c));
    // A multiset leaves the order of the entries open but still notices one written twice.
    std::multiset<std::string> entries;
    for (const auto& [service, values] : saved) {
      if (!c.servers.empty()) entries.insert(service + "\t" + values.first);
      if (!c.domains.empty()) entries.insert(service + "\x1F" + values.second);
    }
    EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))), (StateFile{"utun7\n\n", entries}));
    for (const auto& service : SEARCH_SERVICES) {
      // Where the DNS lines name no server, the service must keep its own; the search domains
      // below follow the same rule.
      EXPECT_EQ(host_dns(sandbox, SEARCH_SERVICES)[service.name],
                c.servers.empty() ? service.servers : one_a_line(c.servers));
      EXPECT_EQ(host_search(sandbox, SEARCH_SERVICES)[service.name],
                c.domains.empty() ? service.search : one_a_line(c.domains));
    }

    const Commands before = sandbox.commands();
    ASSERT_EQ(sandbox.request("down\n"), OK);

    // Only what was changed may be given back. With servers alone, a restore of search domains
    // would be one entry too many and fail the comparison.
    std::multiset<std::string> restores;
    for (const auto& [service, values] : saved) {
      if (!c.servers.empty()) restores.insert(service + "|" + values.first);
      if (!c.domains.empty()) restores.insert("search " + service + "|" + values.second);
    }
    EXPECT_EQ(restores_of(only(since(sandbox, before), NETWORKSETUP_TOOL)), restores);
    EXPECT_EQ(host_dns(sandbox, SEARCH_SERVICES), dns_of(SEARCH_SERVICES));
    EXPECT_EQ(host_search(sandbox, SEARCH_SERVICES), search_of(SEARCH_SERVICES));
  }
}

TEST_F(DnsE2e, a_service_listed_twice_gets_its_own_servers_back_not_the_tunnels) {
  // If the second entry were queried after the first had been changed, the answer would be the
  // tunnel's servers, and "down" would restore those. One record line and one set of commands show
  // that the name is handled once.
  const std::vector<Service> services = {
      {.name = "Wi-Fi", .servers = "192.0.2.10\n"},
      {.name = "Wi-Fi", .servers = "192.0.2.10\n"},
  };
  Sandbox sandbox;
  prepare_host(sandbox, services);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))),
            (StateFile{"utun7\n203.0.113.7\n", {"Wi-Fi\t192.0.2.10"}}));
  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
  // Queried and changed once; the tear-down gives the first answer back.
  EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL),
            set_dns_commands({services[0]}, {"10.8.0.1", "10.8.0.9"}) +
                Commands{networksetup({"-setdnsservers", "Wi-Fi", "192.0.2.10"})});
}

TEST_F(DnsE2e, a_dns_entry_that_networksetup_would_read_as_an_option_never_reaches_it) {
  struct Case {
    std::string dns_line;
    Commands networksetup_runs;
  };
  // In the first case the one valid server is still set on each service. In the second nothing
  // valid is left, so networksetup is not run at all, not even for the listing.
  const Case cases[] = {
      {"DNS = -listallnetworkservices, 10.8.0.1, --help\n", set_dns_commands(HOST_SERVICES, {"10.8.0.1"})},
      {"DNS = -getdnsservers\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns_line);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2\n" + c.dns_line)), OK);

    EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL), c.networksetup_runs);
  }
}

TEST_F(DnsE2e, a_service_whose_name_holds_a_tab_is_left_alone_and_cannot_overwrite_another_record) {
  // Read back, the second name's record would be a line for Wi-Fi.
  const std::vector<Service> services = {
      {.name = "Wi-Fi"},
      {.name = "Wi-Fi\t203.0.113.66"},
  };
  Sandbox sandbox;
  prepare_host(sandbox, services);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))), (StateFile{"utun7\n203.0.113.7\n", {"Wi-Fi\tEmpty"}}));
  // The odd service is skipped altogether: it is not in the record, and its servers are as empty
  // as before.
  EXPECT_EQ(host_dns(sandbox, services)["Wi-Fi\t203.0.113.66"], "");
  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
  EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL),
            set_dns_commands({services[0]}, {"10.8.0.1", "10.8.0.9"}) +
                Commands{networksetup({"-setdnsservers", "Wi-Fi", "Empty"})});
}

}  // namespace
