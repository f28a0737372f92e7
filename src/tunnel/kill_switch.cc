/*
 * Keeps pf's anchor in step with a record on disk. The hooks read the record, describe the tunnel
 * as a GuardedTunnel and go through block or release; a re-check enters at keep_blocking, its
 * record being saved already. keep_blocking compares pf with the rules derived from the record and
 * runs only the steps still needed. Nothing is held in memory between calls, so the order of saves
 * and pfctl runs is what carries progress across a crash.
 */
#include "tunnel/kill_switch.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/fd.h"
#include "exec/run.h"
#include "exec/tool.h"
#include "log/log.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "netsettings/state_dir.h"
#include "paths.h"

namespace zelto {
namespace {

// The setting may come before any tunnel has made STATE_DIR.
Status save_kill_switch(const KillSwitchRecord& record) {
  if (Status dir = prepare_state_dir(); !dir.ok()) return dir;
  // Flushed, unlike the rules file: the rules can be derived again from the record, but nothing
  // can rebuild a lost token.
  return replace_file(KILL_SWITCH_FILE, KILL_SWITCH_TEMP_FILE, format_kill_switch(record), 0644, Durability::flushed);
}

// For the release path, where a failed save must not stop the rules from being removed.
void save_or_log(const KillSwitchRecord& record, std::string_view when) {
  if (Status saved = save_kill_switch(record); !saved.ok()) {
    log_error(std::string(when) + ": the kill switch record could not be saved: " + saved.error());
  }
}

// Unread, the record is "could not tell": pf is left exactly as it is.
std::optional<KillSwitchRecord> record_or_log(std::string_view when) {
  Result<KillSwitchRecord> record = read_kill_switch();
  if (record.ok()) return std::move(record).value();
  log_warn(std::string(when) + ": the kill switch record could not be read; pf left as it is: " + record.error());
  return std::nullopt;
}

// When wg fails or its output does not parse, the result still names the interface but has no
// endpoints, so the caller can put a block in all the same.
GuardedTunnel tunnel_of(const std::string& interface) {
  const RunResult shown = run_query(tool("wg"), {"show", interface, "endpoints"});
  const Result<std::vector<ShownPeer>> peers =
      shown.ok() ? parse_wg_show_endpoints(shown.value()) : Result<std::vector<ShownPeer>>(shown.failure());
  if (peers.ok()) return guarded_tunnel(interface, peers.value());
  log_warn("kill switch: the endpoints could not be listed; only the tunnel passes: " + peers.error());
  return {interface, {}};
}

// The interface of the tunnel recorded now; empty without one.
std::string recorded_interface() {
  // A state that could not be read gives the empty string too; callers cannot tell it from "no
  // tunnel".
  const Result<std::optional<SavedState>> state = read_state();
  return state.ok() && state.value() ? state.value()->interface : std::string();
}

// A failed look is kept inside the result instead of being returned, so that the caller can decide
// what not knowing means. Without `rules_too`, `rules` keeps its default and must not be compared.
PfSeen look_at_pf(bool rules_too) {
  PfSeen seen;
  const RunResult info = run_query(PFCTL, {"-s", "info"});
  seen.running = info.ok() ? pf_running(info.value()) : Result<PfRunning>(info.failure());
  if (rules_too) seen.rules = run_query(PFCTL, {"-a", KILL_SWITCH_ANCHOR, "-s", "rules"});
  return seen;
}

Status load_rules(const std::string& rules) {
  const Status written =
      replace_file(KILL_SWITCH_RULES_FILE, KILL_SWITCH_RULES_TEMP_FILE, rules, 0644, Durability::best_effort);
  if (!written.ok()) return written;
  // Loading with -f replaces what the anchor held, so a change of tunnel needs no flush first,
  // which would leave a gap without rules.
  const RunResult loaded = run(PFCTL, {"-a", KILL_SWITCH_ANCHOR, "-f", KILL_SWITCH_RULES_FILE});
  if (!loaded.ok()) return loaded.failure();
  return Ok{};
}

// pf that was disabled has dropped every reference: an older token of ours
// is dead and is replaced, never released. It leaves the record before -E
// runs, so that a daemon killed meanwhile takes a new reference at its next
// start instead of counting on a dead one.
Status take_reference(KillSwitchRecord& record) {
  if (!record.token.empty()) {
    record.token.clear();
    if (Status saved = save_kill_switch(record); !saved.ok()) return saved;
  }
  // pfctl prints the token among its messages on stderr, hence the different runner.
  const RunResult enabled = run_reporting_on_stderr(PFCTL, {"-E"});
  if (!enabled.ok()) return enabled.failure();
  const std::optional<std::string> token = enable_token(enabled.value());
  // Exit status zero is not enough: without the token there is nothing to hand to `pfctl -X`
  // later.
  if (!token) return Error{"pfctl -E printed no token"};
  record.token = *token;
  return save_kill_switch(record);
}

// Puts `record` (saved as blocking) in force: what `seen` shows decides
// which steps are needed; `fresh` rules are loaded whatever pf shows.
Status keep_blocking(KillSwitchRecord& record, bool fresh, std::string_view when) {
  const std::string rules = anchor_rules(record.tunnel);
  // A fresh block loads its rules anyway, so the anchor's present rules are read only when they
  // will be compared.
  const PfSeen seen = look_at_pf(!fresh);
  BlockSteps steps = decide_block(record, seen, rules);
  if (steps.could_not_tell) {
    log_warn(std::string(when) + ": pf could not be looked at; nothing changed: " +
             (seen.running.ok() ? seen.rules.error() : seen.running.error()));
    if (!fresh) return Ok{};
    // A fresh block goes in even unseen. A token in the record is then taken to hold still, so -E
    // runs only without one; otherwise each such pass would take a further reference.
    steps = {.load = true, .enable = record.token.empty()};
  }
  if (fresh) steps.load = true;
  // Rules go in before the reference is taken: pf enabled first would run for a moment with our
  // anchor still empty.
  if (steps.load) {
    if (Status loaded = load_rules(rules); !loaded.ok()) {
      log_error(std::string(when) + ": the kill switch's rules could not be loaded: " + loaded.error());
      return loaded;
    }
    if (!fresh) log_warn(std::string(when) + ": the kill switch's rules were missing from pf; loaded again");
  }
  if (steps.enable) {
    if (Status taken = take_reference(record); !taken.ok()) {
      log_error(std::string(when) + ": pf could not be enabled for the kill switch: " + taken.error());
      return taken;
    }
  }
  return Ok{};
}

// Saved as blocking before anything reaches pf.
Status block(KillSwitchRecord record, const GuardedTunnel& tunnel, bool fresh, std::string_view when) {
  // The token is left as it is: a reference taken for an earlier tunnel serves the new one as
  // well. Clearing `releasing` calls off a release that had not finished.
  record.blocking = true;
  record.releasing = false;
  record.tunnel = tunnel;
  if (Status saved = save_kill_switch(record); !saved.ok()) {
    log_error(std::string(when) + ": the kill switch record could not be saved; no block: " + saved.error());
    return saved;
  }
  return keep_blocking(record, fresh, when);
}

// Works on its own copy of the record. `on` is passed through untouched, so the caller settles it
// beforehand.
Status release(KillSwitchRecord record, std::string_view when) {
  record.releasing = true;
  save_or_log(record, when);
  const RunResult flushed = run(PFCTL, {"-a", KILL_SWITCH_ANCHOR, "-F", "rules"});
  // Stopping here keeps the token and leaves `releasing` set, so the next try starts again from
  // the flush, which does no harm when repeated.
  if (!flushed.ok()) {
    log_error(std::string(when) + ": the kill switch's rules could not be removed; they stay recorded for the next try: " +
              flushed.error());
    return Error{"правила kill switch не сняты: " + flushed.error()};
  }
  if (!record.token.empty()) {
    // A token of an earlier boot, or one that someone's `pfctl -d` dropped,
    // is refused; it holds nothing any more either way.
    if (const RunResult released = run(PFCTL, {"-X", record.token}); !released.ok()) {
      log_warn(std::string(when) + ": our pf reference was refused: " + released.error());
    }
  }
  // Only the setting survives: a record that was on, blocking and held a token becomes just "on",
  // for which holds_anything is false and a second release runs no pfctl.
  record = KillSwitchRecord{.on = record.on};
  save_or_log(record, when);
  ::unlink(KILL_SWITCH_RULES_FILE);
  log_info(std::string(when) + ": kill switch block removed");
  return Ok{};
}

bool holds_anything(const KillSwitchRecord& record) {
  // A token alone counts: it is a reference still to be given back, even with no rules loaded.
  return record.blocking || record.releasing || !record.token.empty();
}

}  // namespace

GuardedTunnel guarded_tunnel(const std::string& interface, const std::vector<ShownPeer>& shown) {
  GuardedTunnel tunnel{interface, {}};
  for (const ShownPeer& peer : shown) {
    if (!peer.endpoint || !is_numeric_address(*peer.endpoint) || peer.port == 0) continue;
    const PinnedEndpoint endpoint{*peer.endpoint, peer.port};
    if (std::find(tunnel.endpoints.begin(), tunnel.endpoints.end(), endpoint) == tunnel.endpoints.end()) {
      tunnel.endpoints.push_back(endpoint);
    }
  }
  return tunnel;
}

Result<KillSwitchRecord> read_kill_switch() {
  const Result<std::string> bytes = read_state_dir_file(KILL_SWITCH_FILE);
  if (!bytes.ok()) {
    if (bytes.error_kind() == ErrorKind::absent) return KillSwitchRecord{};
    return bytes.failure();
  }
  std::optional<KillSwitchRecord> record = parse_kill_switch(bytes.value());
  // Taking an unreadable form for the default would forget rules and a token that pf may still
  // hold.
  if (!record) return Error{"the kill switch record is in a form of no version of ours"};
  return *record;
}

void kill_switch_after_up() {
  const std::optional<KillSwitchRecord> record = record_or_log("up");
  if (!record || !record->on) return;
  // The interface comes from the saved state, so the new tunnel must be recorded before this hook
  // is called.
  const std::string interface = recorded_interface();
  (void)block(*record, tunnel_of(interface), true, "up");
}

void kill_switch_recheck() {
  std::optional<KillSwitchRecord> record = record_or_log("re-check");
  // Works from the tunnel in the record and does not ask wg again: the endpoints let through stay
  // those listed when the block was made.
  if (!record || !guards_now(*record)) return;
  (void)keep_blocking(*record, false, "re-check");
}

void kill_switch_at_start() {
  const Result<KillSwitchRecord> record = read_kill_switch();
  const Result<std::optional<SavedState>> state = read_state();
  // Keeps a failed read apart from "no tunnel recorded", so that decide_at_start can treat the two
  // differently.
  const Result<bool> tunnel_recorded =
      state.ok() ? Result<bool>(state.value().has_value()) : Result<bool>(state.failure());
  switch (decide_at_start(record, tunnel_recorded)) {
    case StartBlock::nothing: return;
    case StartBlock::could_not_tell:
      return log_warn("at start-up: the kill switch record could not be read; pf left as it is: " + record.error());
    case StartBlock::release: (void)release(record.value(), "at start-up"); return;
    case StartBlock::block: break;
  }
  // A block that never went in (a daemon killed before it) is made for the
  // tunnel recorded now, whose endpoints wg may still list.
  GuardedTunnel tunnel = record.value().tunnel;
  // The recorded tunnel comes first, since after a reboot its interface may be gone and wg would
  // list nothing for it.
  if (tunnel.interface.empty()) {
    const std::string interface = recorded_interface();
    if (!interface.empty()) tunnel = tunnel_of(interface);
  }
  // Not fresh: pf is looked at first, so a restart of the daemon alone need not load rules that
  // are still there.
  log_info("at start-up: the kill switch blocks everything outside the tunnel");
  (void)block(record.value(), tunnel, false, "at start-up");
}

Status kill_switch_release(std::string_view when) {
  const std::optional<KillSwitchRecord> record = record_or_log(when);
  if (!record) return Error{"состояние kill switch не прочитано"};
  if (!holds_anything(*record)) return Ok{};
  return release(*record, when);
}

Status turn_kill_switch(bool on) {
  const std::string when = on ? "killswitch on" : "killswitch off";
  std::optional<KillSwitchRecord> record = record_or_log(when);
  if (!record) return Error{"состояние kill switch не прочитано"};
  record->on = on;
  // No save is needed before this: release writes the record, now with `on` false, as its first
  // step.
  if (!on && holds_anything(*record)) return release(*record, when);
  // Kept before anything else runs: a daemon killed from here on blocks the
  // tunnel again at its next start.
  if (Status saved = save_kill_switch(*record); !saved.ok() || !on) return saved;
  const std::string interface = recorded_interface();
  // Without a tunnel the saved setting is all there is to do; kill_switch_after_up makes the block
  // once one is up.
  if (interface.empty()) return Ok{};
  return block(*record, tunnel_of(interface), true, when);
}

Result<std::string> kill_switch_reply() {
  const Result<KillSwitchRecord> record = read_kill_switch();
  if (!record.ok()) return Error{"состояние kill switch не прочитано: " + record.error()};
  // False from the moment a release is recorded, even if its rules could not be removed yet.
  const bool blocking = record.value().blocking && !record.value().releasing;
  return std::string("{\"on\":") + (record.value().on ? "true" : "false") +
         ",\"blocking\":" + (blocking ? "true" : "false") + "}";
}

}  // namespace zelto
