/*
 * Checks, as tables of inputs and expected answers, the decisions behind a pf block that lets only
 * a tunnel and its endpoints through. The rule text from anchor_rules is pinned first, because the
 * later tests reuse it both as the wanted rules and as the listing seen in the anchor. The record
 * tests cover the stored state, and the decision tests combine such a record with what was
 * observed to get the steps to take. An observation that failed is kept apart from one that
 * answered no, and the expected results differ accordingly.
 */
#include "netsettings/kill_switch.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// In pf a matching quick rule ends the evaluation, so position decides: every pass has to stand
// before the final block.
const std::string HEAD = "pass quick on lo0 all\n";
// DHCP needs both directions, client port 68 to server port 67 and back, and IPv6 needs router and
// neighbour discovery to keep working on the local link. The block must be the last line: being
// quick as well, it would cut off any pass placed after it.
const std::string TAIL =
    "pass quick inet proto udp from any port 68 to any port 67\n"
    "pass quick inet proto udp from any port 67 to any port 68\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type routersol\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type routeradv\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type neighbrsol\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type neighbradv\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type redir\n"
    "block drop quick all\n";

// The two rules for one endpoint, tied to address and port so that other traffic with the same
// host stays blocked. An IPv6 address goes in without brackets, as the port is a word of its own.
std::string udp_with(const std::string& address, const std::string& port) {
  return "pass out quick proto udp from any to " + address + " port " + port + "\n" +
         "pass in quick proto udp from " + address + " port " + port + " to any\n";
}

TEST(KillSwitchRules, the_tunnel_its_endpoints_loopback_dhcp_and_discovery_pass_and_all_else_is_blocked) {
  struct Case {
    const char* name;
    GuardedTunnel tunnel;
    std::string rules;
  };
  // In the last case the name carries a space and a newline, so pasted in as it is it would start
  // a second rule line beginning with "pass". Dropping the interface rule leaves the stricter
  // text, HEAD and TAIL alone.
  const Case cases[] = {
      {"one IPv4 peer", {"utun7", {{"203.0.113.7", 51820}}},
       HEAD + "pass quick on utun7 all\n" + udp_with("203.0.113.7", "51820") + TAIL},
      {"one IPv6 peer", {"utun3", {{"2001:db8::9", 443}}},
       HEAD + "pass quick on utun3 all\n" + udp_with("2001:db8::9", "443") + TAIL},
      {"three peers, both families, in the listing's order",
       {"utun7", {{"203.0.113.7", 51820}, {"198.51.100.3", 51821}, {"2001:db8::9", 51820}}},
       HEAD + "pass quick on utun7 all\n" + udp_with("203.0.113.7", "51820") + udp_with("198.51.100.3", "51821") +
           udp_with("2001:db8::9", "51820") + TAIL},
      {"no endpoint (a peer without one): only the tunnel", {"utun7", {}}, HEAD + "pass quick on utun7 all\n" + TAIL},
      {"no interface known (a tunnel gone before a start-up)", {"", {}}, HEAD + TAIL},
      {"an interface name pf would not read as one word is left out", {"utun7 all\npass", {}}, HEAD + TAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(anchor_rules(c.tunnel), c.rules) << c.name;
}

TEST(KillSwitchRecord, round_trips_and_reads_no_record_from_what_is_not_ours) {
  // The long token is 2^64 - 1, which a signed or narrower number could not carry through. The
  // last record is off yet still blocking and releasing, so the flags must be stored independently
  // of each other.
  const KillSwitchRecord records[] = {
      {},
      {.on = true},
      {.on = true, .blocking = true, .token = "18446744073709551615",
       .tunnel = {"utun7", {{"203.0.113.7", 51820}, {"2001:db8::9", 443}}}},
      {.on = false, .blocking = true, .releasing = true, .token = "7", .tunnel = {"utun12", {}}},
  };
  for (const KillSwitchRecord& record : records) {
    EXPECT_EQ(parse_kill_switch(format_kill_switch(record)), record) << format_kill_switch(record);
  }
  // A round trip would still pass if writer and reader changed together; the literal text pins the
  // stored form itself.
  EXPECT_EQ(format_kill_switch({.on = true, .blocking = true, .token = "42", .tunnel = {"utun7", {{"203.0.113.7", 51820}}}}),
            "on\nblocking\ntoken 42\ninterface utun7\nendpoint 203.0.113.7 51820\n");
  // A record needs its on or off, in lower case: "blocking" alone does not tell whether the switch
  // is on, so the answer is no record instead of a guessed one.
  for (const std::string_view bytes : {"", "blocking\n", "\xff\xfe", "ON\n"}) {
    EXPECT_EQ(parse_kill_switch(bytes), std::nullopt) << bytes;
  }
  // A later version's lines are skipped; a malformed value of ours is dropped.
  EXPECT_EQ(parse_kill_switch("on\nlan allowed\ntoken 12x\nendpoint 203.0.113.7 99999\n"), (KillSwitchRecord{.on = true}));
}

TEST(PfctlAnswers, the_token_and_the_status_are_read_by_their_form) {
  EXPECT_EQ(enable_token("No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 14716725568\n"),
            "14716725568");
  // Success without a token line gives no token, and neither does a value with anything but
  // digits, such as -1.
  EXPECT_EQ(enable_token("pf enabled\n"), std::nullopt);
  EXPECT_EQ(enable_token("Token : -1\n"), std::nullopt);

  EXPECT_EQ(pf_running("Status: Enabled for 0 days 00:02:11           Debug: Urgent\n\nState Table\n").value(),
            PfRunning::enabled);
  EXPECT_EQ(pf_running("No ALTQ support in kernel\nStatus: Disabled for 0 days 00:00:00\n").value(), PfRunning::disabled);
  // An unrecognised status must be an error, not "disabled": decide_block answers could_not_tell
  // to the first but asks for an enable on the second.
  EXPECT_FALSE(pf_running("").ok());
  EXPECT_FALSE(pf_running("Status: Unknown\n").ok());
}

TEST(PfctlAnswers, the_anchor_holds_our_rules_when_each_shows_every_word_of_ours_in_order) {
  const std::string ours = anchor_rules({"utun7", {{"203.0.113.7", 51820}}});
  std::string shown;
  // Rewrites our rules in the manner of a pfctl listing: an equals sign before a port, a service
  // name for a number, "keep state" after each pass.
  for (std::string_view rest = ours; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The extra one skips the newline. This relies on every rule line ending in one, since
    // remove_prefix must not go past the end.
    rest.remove_prefix(line.size() + 1);
    std::string printed(line);
    // The counts 10 and 7 are the lengths of the texts replaced. Only the first match in a line
    // changes, which is enough as no rule names the same port twice.
    if (const auto port = printed.find("port 51820"); port != std::string::npos) printed.replace(port, 10, "port = 51820");
    if (const auto port = printed.find("port 68"); port != std::string::npos) printed.replace(port, 7, "port = bootpc");
    shown += printed + (line.starts_with("pass") ? " keep state\n" : "\n");
  }
  // Added words are tolerated and bootpc has to count as 68, its service name; a changed interface
  // or address, a missing rule or an extra one is not tolerated.
  EXPECT_TRUE(anchor_holds(ours, shown)) << shown;
  EXPECT_TRUE(anchor_holds(ours, ours));
  EXPECT_FALSE(anchor_holds(ours, ""));
  EXPECT_FALSE(anchor_holds(ours, anchor_rules({"utun8", {{"203.0.113.7", 51820}}})));
  EXPECT_FALSE(anchor_holds(ours, anchor_rules({"utun7", {{"203.0.113.9", 51820}}})));
  EXPECT_FALSE(anchor_holds(ours, anchor_rules({"utun7", {}})));
  EXPECT_FALSE(anchor_holds(ours, ours + "pass quick all\n"));
}

TEST(KillSwitchDecisions, the_block_is_loaded_and_pf_enabled_only_where_missing) {
  const GuardedTunnel tunnel{"utun7", {{"203.0.113.7", 51820}}};
  const std::string ours = anchor_rules(tunnel);
  // The token stands for our own reference on pf. Without one, pf being enabled is owed to others
  // and may end when they let go, so an enable is still expected.
  const KillSwitchRecord with_token{.on = true, .blocking = true, .token = "9", .tunnel = tunnel};
  const KillSwitchRecord without_token{.on = true, .blocking = true, .tunnel = tunnel};
  struct Case {
    const char* name;
    KillSwitchRecord record;
    PfSeen seen;
    BlockSteps steps;
  };
  // The same kind of error means different things by place. A refusal (failed) to list the rules
  // counts as an empty anchor and leads to a load, while a refusal to give the status leaves the
  // state unknown. An unknown error gives could_not_tell in both places, with no load or enable
  // beside it.
  const Case cases[] = {
      {"in force", with_token, {PfRunning::enabled, ours}, {}},
      {"another program emptied the anchor", with_token, {PfRunning::enabled, std::string()}, {.load = true}},
      {"someone ran pfctl -d: our reference went with it", with_token, {PfRunning::disabled, ours}, {.enable = true}},
      {"after a reboot", with_token, {PfRunning::disabled, std::string()}, {.load = true, .enable = true}},
      {"enabled by others, no reference of ours", without_token, {PfRunning::enabled, ours}, {.enable = true}},
      {"pf's status could not be read", with_token, {Error{"x", ErrorKind::unknown}, ours}, {.could_not_tell = true}},
      {"pfctl refused to list an anchor that holds nothing", with_token,
       {PfRunning::enabled, Error{"pfctl -a: DIOCGETRULES: Invalid argument", ErrorKind::failed}}, {.load = true}},
      {"pfctl could not be run for the rules", with_token, {PfRunning::enabled, Error{"x", ErrorKind::unknown}},
       {.could_not_tell = true}},
      {"pfctl refused -s info", with_token, {Error{"x", ErrorKind::failed}, ours}, {.could_not_tell = true}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_block(c.record, c.seen, ours), c.steps) << c.name;
}

TEST(KillSwitchDecisions, at_start_up_a_tunnel_not_taken_down_is_blocked_and_an_unfinished_release_finished) {
  const Result<bool> tunnel = true;
  const Result<bool> no_tunnel = false;
  const Result<bool> unread = Error{"EMFILE"};
  struct Case {
    const char* name;
    Result<KillSwitchRecord> record;
    Result<bool> tunnel_recorded;
    StartBlock action;
  };
  // An unfinished release wins over everything else: releasing, or being off with a block or token
  // left, gives release even while a tunnel is recorded. When on, a recorded tunnel, an earlier
  // block or an unreadable tunnel record each suffice to block, so doubt falls on the blocking
  // side. An unreadable switch record permits neither choice.
  const Case cases[] = {
      {"no record: off", KillSwitchRecord{}, tunnel, StartBlock::nothing},
      {"off, tunnel up", KillSwitchRecord{.on = false}, tunnel, StartBlock::nothing},
      {"on, tunnel recorded (a crash or a reboot)", KillSwitchRecord{.on = true}, tunnel, StartBlock::block},
      {"on, the tunnel died and was recovered", KillSwitchRecord{.on = true, .blocking = true}, no_tunnel,
       StartBlock::block},
      {"on, no tunnel and no block", KillSwitchRecord{.on = true}, no_tunnel, StartBlock::nothing},
      {"on, the tunnel record could not be read", KillSwitchRecord{.on = true}, unread, StartBlock::block},
      {"a down killed while it released", KillSwitchRecord{.on = true, .blocking = true, .releasing = true}, no_tunnel,
       StartBlock::release},
      {"killswitch off killed before it released", KillSwitchRecord{.on = false, .blocking = true}, tunnel,
       StartBlock::release},
      {"off with a reference left", KillSwitchRecord{.on = false, .token = "5"}, no_tunnel, StartBlock::release},
      {"the record could not be read", Error{"EMFILE"}, tunnel, StartBlock::could_not_tell},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_at_start(c.record, c.tunnel_recorded), c.action) << c.name;
}

}  // namespace
}  // namespace zelto
