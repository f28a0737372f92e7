// The kill switch carried out: each hook is one call, made where the daemon
// brings a tunnel up, re-checks it, starts, takes it down or stops. While the
// switch is off (no record, or "off" with nothing of ours in pf) every hook
// reads KILL_SWITCH_FILE and runs nothing.
//
// pf is only ever touched through /sbin/pfctl and only in our own anchor
// (KILL_SWITCH_ANCHOR): never the main ruleset, never `pfctl -d`. pf is
// enabled with `pfctl -E`, whose token the record keeps, and that one token
// is released with `pfctl -X`. The record says "blocking" before the rules
// are loaded and "releasing" before they are removed, so a daemon killed at
// any command leaves the host blocked or, on the next start, restored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netsettings/kill_switch.h"
#include "result.h"
#include "tunnel/wg_show.h"

namespace zelto {

// The tunnel that the block lets through: `interface` and every peer's
// numeric endpoint with its port, once each, as wg lists them (a split
// tunnel's endpoints too, which get no host route).
GuardedTunnel guarded_tunnel(const std::string& interface, const std::vector<ShownPeer>& shown);

// KILL_SWITCH_FILE: the default record (off) when there is none of ours;
// the error when it could not be read, which is never taken for "off".
Result<KillSwitchRecord> read_kill_switch();

// After a successful "up ": with the switch on, the block for the new
// tunnel goes in (replacing any earlier one).
void kill_switch_after_up();

// Each re-check: with the block in force, pf must run and our anchor hold
// our rules; what another program undid is done again.
void kill_switch_recheck();

// Before the socket is served: the block of a tunnel that was not taken
// down goes in again (after a reboot pf holds nothing), and a release that
// did not finish is finished.
void kill_switch_at_start();

// "down" and the stop: our anchor's rules removed and our token released;
// the switch stays as set. The error when the rules could not be removed:
// the record keeps them for the next try.
Status kill_switch_release(std::string_view when);

// "killswitch on" and "killswitch off".
Status turn_kill_switch(bool on);

// "killswitch": {"on":B,"blocking":B} from the record.
Result<std::string> kill_switch_reply();

}  // namespace zelto
