// The state directory is what lets a later "down", or a daemon started again
// after a crash, give the host back; so what it holds must be true: a value
// is on disk before its service changes, a full disk leaves undone whatever
// could not be recorded, and what someone else left there (a link, a FIFO, a
// huge file, a set-id bit) is neither followed nor trusted.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

class StateDirE2e : public SandboxTest {};

TEST_F(StateDirE2e, a_failed_up_makes_the_state_dir_0755_and_leaves_no_file_in_it) {
  Sandbox sandbox;
  prepare_host(sandbox);
  fs::create_directories(sandbox.host(STATE_DIR));
  fs::permissions(sandbox.host(STATE_DIR), fs::perms(0700));
  sandbox.start();

  sandbox.script("wireguard-go", "exit 1");
  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2\n[Peer]\nEndpoint = 203.0.113.7:1\n")),
            error_reply("wireguard-go не смог создать интерфейс"));

  EXPECT_EQ(mode_of(sandbox.host(STATE_DIR)), 0755u);
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
}

TEST_F(StateDirE2e, a_link_left_at_the_temporary_follow_record_is_replaced_not_written_through) {
  Sandbox sandbox;
  prepare_host(sandbox);
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(STATE_DIR + "/elsewhere"), "untouched\n");
  fs::create_symlink("elsewhere", sandbox.host(FOLLOW_TEMP_FILE));
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)), "192.0.2.1\n10.8.0.1\n10.8.0.9\nroute 203.0.113.7 192.0.2.1\n");
  EXPECT_EQ(read_file(sandbox.host(STATE_DIR + "/elsewhere")), "untouched\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.host(FOLLOW_TEMP_FILE))));
}

// A data volume that fills up during "up ": the pkill of the tear-down mounts a
// small file system over the state directory (once, inside the sandbox), and
// the fake `tool` writes into it until nothing is left after `behaviour`.
void fill_state_dir_at(Sandbox& sandbox, const std::string& tool, const std::string& behaviour) {
  fs::create_directories(sandbox.host(STATE_DIR));
  sandbox.script("pkill", "[ -e /harness/mounted ] || { mount -t tmpfs -o size=64k,mode=0755 tmpfs '" + STATE_DIR +
                              "' && touch /harness/mounted; }");
  sandbox.script(tool, behaviour + "\ncat /dev/zero >'" + STATE_DIR + "/fill' 2>/dev/null\ntrue");
}

TEST_F(StateDirE2e, a_full_disk_stops_up_before_the_first_route_and_changes_no_dns_it_could_not_record) {
  const Commands up_to_the_mtu = {PKILL,
                                  START_WIREGUARD_GO,
                                  setconf("utun7"),
                                  ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                                  ifconfig({"utun7", "inet6", "add", "fd00::2/128"}),
                                  ifconfig({"utun7", "mtu", "1280", "up"}),
                                  show_endpoints("utun7")};
  {
    SCOPED_TRACE("full before the first record");
    Sandbox sandbox;
    prepare_host(sandbox);
    fill_state_dir_at(sandbox, "wireguard-go", WIREGUARD_GO_UTUN7);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), error_reply("состояние: " + os_error(ENOSPC)));

    // The endpoint's route asked (a host route of the user's own is left
    // alone), then the failed bring-up ends with the tear-down, which has no
    // record to use.
    EXPECT_EQ(requested(sandbox), (up_to_the_mtu + Commands{route({"-n", "get", "-host", "203.0.113.7"}), PKILL}));
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
  }
  {
    SCOPED_TRACE("full before the DNS record");
    Sandbox sandbox;
    prepare_host(sandbox);
    fill_state_dir_at(sandbox, "networksetup", NETWORKSETUP_STORE);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

    Commands queried = {LIST_SERVICES};
    for (const auto& service : HOST_SERVICES) queried.push_back(networksetup({"-getdnsservers", service.name}));
    EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL), queried);
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));

    EXPECT_EQ(sandbox.request("down\n"), OK);

    // The first record was there: the endpoint route goes, nothing else is touched.
    const Commands all = requested(sandbox);
    EXPECT_EQ(Commands(all.end() - 2, all.end()), (Commands{PKILL, route({"-nq", "delete", "-host", "203.0.113.7"})}));
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
  }
}

TEST_F(StateDirE2e, every_services_saved_value_is_on_disk_before_the_first_service_changes) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.script("networksetup",
                 "if [ \"$1\" = -setdnsservers ] && [ ! -e /harness/state-at-first-change ]; then cp '" + STATE_FILE +
                     "' /harness/state-at-first-change; fi\n" + NETWORKSETUP_STORE);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

  EXPECT_EQ(state_file(read_file(sandbox.host("/harness/state-at-first-change"))),
            (StateFile{"utun7\n203.0.113.7\n",
                       {"Wi-Fi\tEmpty", "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1",
                        "unfinished"}}));
}

TEST_F(StateDirE2e, the_state_file_keeps_its_permissions_but_never_a_set_id_bit) {
  Sandbox sandbox;
  prepare_host(sandbox);
  // Between the first record and the DNS record someone widens the file.
  sandbox.script("networksetup", std::string("[ \"$1\" = -listallnetworkservices ] && chmod 6777 '") + STATE_FILE +
                                     "'\n" + NETWORKSETUP_STORE);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

  EXPECT_EQ(mode_of(sandbox.host(STATE_FILE)), 0777u);
}

struct ReadCase {
  const char* name;
  void (*prepare)(Sandbox&);
  std::string request;
  std::string reply;
  Commands commands;
};

TEST_F(StateDirE2e, a_link_a_fifo_or_a_huge_file_in_the_state_dir_reads_as_absent) {
  const ReadCase cases[] = {
      {"interface name file a FIFO",
       [](Sandbox& s) { ASSERT_EQ(::mkfifo(s.host(TUN_NAME_FILE).c_str(), 0600), 0); },
       "status\n",
       DOWN_STATUS,
       {}},
      {"interface name file a link",
       [](Sandbox& s) {
         write_file(s.host(STATE_DIR + "/elsewhere"), "utun7\n");
         fs::create_symlink("elsewhere", s.host(TUN_NAME_FILE));
       },
       "status\n",
       DOWN_STATUS,
       {}},
      {"interface name file over 1 MiB",
       [](Sandbox& s) { write_file(s.host(TUN_NAME_FILE), "utun7" + std::string(1024 * 1024, ' ')); },
       "status\n",
       DOWN_STATUS,
       {}},
      {"state file a FIFO",
       [](Sandbox& s) { ASSERT_EQ(::mkfifo(s.host(STATE_FILE).c_str(), 0600), 0); },
       "down\n",
       OK,
       {PKILL}},
      {"state file a link",
       [](Sandbox& s) {
         write_file(s.host(STATE_DIR + "/elsewhere"), "utun7\n203.0.113.7\nWi-Fi\tEmpty");
         fs::create_symlink("elsewhere", s.host(STATE_FILE));
       },
       "down\n",
       OK,
       {PKILL}},
      {"state file over 1 MiB",
       [](Sandbox& s) {
         write_file(s.host(STATE_FILE), "utun7\n203.0.113.7\nWi-Fi\tEmpty" + std::string(1024 * 1024, ' '));
       },
       "down\n",
       OK,
       {PKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.install_fake(HOMEBREW_BIN, "wg");
    fs::create_directories(sandbox.host(STATE_DIR));
    c.prepare(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(c.request), c.reply);

    EXPECT_EQ(requested(sandbox), c.commands);
    EXPECT_EQ(sandbox.request("ping\n"), OK);
  }
}

}  // namespace
