#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "tunnel/conf.h"
#include "tunnel/wg_show.h"

namespace zelto {

// Brings a tunnel up from the text after "up " (request form). What check_conf
// refuses is refused before anything changes. Otherwise it tears any earlier
// tunnel down first, and a failure at any later step ends with the same
// tear-down, so the host is left as "down" leaves it. Past the last step that
// can fail, STATE_FILE is written before the first route and again before each
// service's DNS changes, so a daemon killed at any moment leaves what `down`
// needs. The routes are those the peers' AllowedIPs ask for
// (netsettings/route_plan.h), recorded in STATE_FILE before the first is
// added so that every way down deletes them. Every peer's endpoint that they
// cover gets a host route to the address endpoints_to_route gives, which
// STATE_FILE records and which stays the endpoint until "down", unless the
// table already holds a host route of the user's own to it (recorded as such,
// never replaced nor deleted); what an earlier "down" left of the records is
// carried over for the next one; an address that wg resolved from a host name
// and that is_refused_endpoint refuses stops "up " before the first record
// with "недопустимый адрес сервера: " and the address (check_conf refused the
// numeric ones already). Any failure after the
// tear-down of an earlier tunnel ends with the clean-up of "down". STATE_FILE
// says "unfinished" until its last record, written once everything else is
// done (its failure is only logged). FOLLOW_FILE keeps what following the
// network needs (the DNS entries as written, search domains among them). A
// success ends with one line in the action log: counts and names, no
// configuration text.
// What a successful "up " leaves for later: services whose DNS could not be
// taken over (a query failed twice, or the listing did) are left as they are
// and tried again by following.
struct UpNotes {
  bool services_left_alone = false;
};
Status up(std::string_view request_text, UpNotes& notes);

// What "up " refuses from `request_text` alone, before anything changes;
// success when the text may be brought up.
Status refused_from_text(std::string_view request_text);

// A peer's endpoint address, read once here: the code behind takes it as it is.
struct PeerEndpoint {
  IpAddress address;
  bool resolved_by_wg = false;  // wg's report for a host name; otherwise the configured address

  bool operator==(const PeerEndpoint&) const = default;
};

// The endpoints that get a host route, once each, in the order of the peers
// as loaded (peers_as_loaded; the first peer's first): a peer whose Endpoint
// is a numeric address has that address, pinned as written, whatever wg
// reports (wireguard-go moves its report to the source of any handshake it
// authenticates, a replayed one included); a peer whose Endpoint is a host
// name has the numeric address `shown` (`wg show IF endpoints`, read by key)
// lists for it, none when wg could not tell.
std::vector<PeerEndpoint> endpoints_to_route(const Conf& conf, const Result<std::vector<ShownPeer>>& shown);

// For the log: "configured ADDRESS, wg reports ADDRESS" for each peer with a
// numeric Endpoint that `shown` lists at another address.
std::vector<std::string> reports_that_differ(const Conf& conf, const Result<std::vector<ShownPeer>>& shown);

}  // namespace zelto
