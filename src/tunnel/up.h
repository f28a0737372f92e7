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
// (netsettings/route_plan.h). Every peer's endpoint that they cover gets a
// host route to the address that `wg show IF endpoints` gives for the peer's
// key, which STATE_FILE records and which stays the endpoint until "down"; an
// address that is_refused_endpoint refuses stops "up " before the first record
// with "недопустимый адрес сервера: " and the address. Any failure after the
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

// The endpoints that get a host route, once each, in the configuration's
// order (the first peer's first, when it has one): each peer's numeric
// address as `shown` (`wg show IF endpoints`, read by key) lists it, else its
// configured host when that is a numeric address.
std::vector<std::string> endpoints_to_route(const Conf& conf, const Result<std::vector<ShownPeer>>& shown);

}  // namespace zelto
