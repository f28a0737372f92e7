// STATE_FILE: what a bring-up changed, so that a tear-down can undo it after
// any restart. Plain lines: interface, the first routed endpoint, a line
// "endpoint ADDRESS" for each further one, then "service TAB value" for DNS
// servers, "service 0x1F value" for search domains, "route PREFIX" for each
// route of the plan bound to the interface, "user-route ADDRESS" for each
// endpoint whose host route was the user's before "up ", "old-endpoint
// ADDRESS" for each host route of ours an earlier tunnel left, "unlisted SERVICE"
// for each service a listing lacked once, and the line "unfinished" while a
// bring-up has not finished. A reader skips every further line it does not
// know, and the previous version read only the second line and the TAB lines,
// so it still deletes the first host route and restores the servers from a
// file written now; a record of the previous version has no route lines, and
// its routes are left to the interface.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zelto {

// Network service name -> saved value ("Empty", or servers or search domains
// joined by single blanks). A service whose query failed is never recorded;
// a record of an earlier version may still hold empty text for one, which is
// restored as "Empty".
using DnsBackup = std::map<std::string, std::string>;

struct SavedState {
  std::string interface;
  // Every endpoint that got a host route of ours, the first peer's first when
  // it got one.
  std::vector<std::string> endpoints;
  DnsBackup dns_backup;
  DnsBackup search_backup = {};  // only services whose search domains the tunnel set
  // False from the first record of "up " until its last, and for what a
  // "down" could not restore: such a record is put back, never followed. A
  // file without the line (the previous version's) counts as finished.
  bool finished = true;
  // The plan's routes bound to `interface` ("10.99.0.0/16", "::/1"), recorded
  // before the first is added and kept until each is deleted: macOS takes a
  // route away with its interface only for a family the interface had an
  // address of. Empty: none added, or a record of the previous version.
  std::vector<std::string> routes = {};
  // Endpoints whose host route was already there before "up " (the user's
  // own, through another gateway): never deleted, never followed.
  std::vector<std::string> user_routes = {};
  // Host routes of ours to an earlier tunnel's endpoints that a "down" could
  // not delete, carried over by "up ": deleted by "down", never followed.
  std::vector<std::string> old_endpoints = {};
  // Services of dns_backup or search_backup that the last listing naming any
  // service lacked: a second such listing that lacks them drops them. Empty
  // while every one was listed, or nothing could tell.
  std::vector<std::string> unlisted = {};

  bool operator==(const SavedState&) const = default;
};

std::string format_state(const SavedState& state);
// Absent for empty or non-UTF-8 content.
std::optional<SavedState> parse_state(std::string_view bytes);

// Replaces STATE_FILE atomically and durably (temporary file, full flush,
// rename, full flush of STATE_DIR). The error is os_error of the step that
// failed; STATE_FILE is then as it was before, except after a failed flush of
// the directory, when the new record may be in place but is not known to last.
Status save_state(const SavedState& state);
// STATE_FILE's record, keeping apart what the caller must tell apart: no
// record (none there, one that read_state_dir_file refuses, or one that does
// not parse) is an empty optional; "I could not tell" (the file could not be
// opened or read for another reason, out of descriptors say) is the error.
Result<std::optional<SavedState>> read_state();

}  // namespace zelto
