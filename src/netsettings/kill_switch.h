// The kill switch's pure half: the pf rules that keep every packet inside the
// tunnel, the small record that keeps the user's setting and our pf
// reference across restarts, the readers of pfctl's answers, and the
// decisions taken from them. No I/O; tunnel/kill_switch.h carries it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zelto {

// A child of the anchor point that the default /etc/pf.conf evaluates
// (`anchor "com.apple/*"`); pfctl -a NAME -f FILE replaces its rules at once.
inline constexpr char KILL_SWITCH_ANCHOR[] = "com.apple/250.ZeltoVPN";

// A peer's endpoint as "up " pinned it: a numeric address and its UDP port.
struct PinnedEndpoint {
  std::string address;
  std::uint16_t port = 0;

  bool operator==(const PinnedEndpoint&) const = default;
};

// What the block lets through besides loopback, DHCP and neighbour
// discovery: everything on `interface` (empty: none) and UDP with each endpoint.
struct GuardedTunnel {
  std::string interface;
  std::vector<PinnedEndpoint> endpoints = {};

  bool operator==(const GuardedTunnel&) const = default;
};

// The anchor's rules, one per line, each ending with LF: the passes first,
// all `quick`, then `block drop quick all`, so that no later rule of another
// anchor can let anything out again. Only this grammar is ever written.
std::string anchor_rules(const GuardedTunnel& tunnel);

// KILL_SWITCH_FILE: lines "on" or "off", "blocking", "releasing", "token N",
// "interface NAME", "endpoint ADDRESS PORT". A reader skips lines it does
// not know.
struct KillSwitchRecord {
  // The user's setting; off when there is no record.
  bool on = false;
  // Our anchor may hold rules: set before they are loaded, cleared only once
  // they are known removed.
  bool blocking = false;
  // A down, "killswitch off" or a stop asked for the rules to go and it has
  // not finished; the next try (or the start-up) finishes it.
  bool releasing = false;
  // The reference that our `pfctl -E` took; empty while we hold none.
  std::string token = {};
  // What the rules in force were made from; empty while not blocking.
  GuardedTunnel tunnel = {};

  bool operator==(const KillSwitchRecord&) const = default;
};

std::string format_kill_switch(const KillSwitchRecord& record);
// Absent for bytes that are no record of ours (not UTF-8, or no "on"/"off" line).
std::optional<KillSwitchRecord> parse_kill_switch(std::string_view bytes);

// ---- pfctl's answers, read by their form ----

// The token that `pfctl -E` prints ("Token : N", on standard error with
// "pf enabled"); absent when no line has that form.
std::optional<std::string> enable_token(std::string_view output);

enum class PfRunning { enabled, disabled };
// `pfctl -s info`: the line that begins "Status: Enabled" or "Status: Disabled".
Result<PfRunning> pf_running(std::string_view info);

// Whether `pfctl -a ANCHOR -s rules` shows `expected` (anchor_rules): as
// many rules, in the same order, each holding every word of ours (pfctl
// prints them back with words of its own, "keep state", "port = N").
bool anchor_holds(std::string_view expected, std::string_view shown);

// ---- decisions ----

// What a check of the block saw: pf's status and our anchor's rules. pfctl
// refuses to list an anchor that holds no rules (pf removes an empty
// ruleset): that refusal (kind `failed`) is an empty anchor; a pfctl that
// could not be run or read (kind `unknown`) could not tell.
struct PfSeen {
  Result<PfRunning> running = Error{"not asked"};
  Result<std::string> rules = Error{"not asked"};
};

struct BlockSteps {
  bool load = false;    // pfctl -a ANCHOR -f FILE
  bool enable = false;  // pfctl -E, keeping the new token
  bool could_not_tell = false;  // a query failed: nothing is changed

  bool operator==(const BlockSteps&) const = default;
};

// What keeps `expected` in force: loaded unless the anchor already shows it;
// pf enabled by a reference of ours unless it runs and we hold one (pf that
// is disabled has dropped every reference, ours included).
BlockSteps decide_block(const KillSwitchRecord& record, const PfSeen& seen, std::string_view expected);

enum class StartBlock {
  nothing,         // the switch is off and nothing of ours is in pf, or no tunnel to guard
  block,           // make sure the block is in force before the socket is served
  release,         // a release that did not finish, or a block left after "killswitch off"
  could_not_tell,  // the record could not be read: pf is left as it is
};

// At start-up, from the kill switch's record and whether a tunnel record is
// there (its read failing is "could not tell", which blocks when on).
StartBlock decide_at_start(const Result<KillSwitchRecord>& record, const Result<bool>& tunnel_recorded);

// Whether a re-check must look at pf: the switch on, the block in force.
bool guards_now(const KillSwitchRecord& record);

}  // namespace zelto
