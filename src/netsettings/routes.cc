/*
 * Builds the command lines of route(8), runs them and turns the answers into values. Queries go
 * through query_route or query_host_route into parse_route_answer, which reads the gateway with
 * parse_gateway. add_routes puts the steps of setting up in order: default gateways, then the
 * endpoints' host routes, then the plan's routes. Nothing is remembered between calls, so a caller
 * must keep what add_routes returns and pass in what is to be deleted. The two delete functions
 * report only those deletes whose outcome is unknown.
 */
#include "netsettings/routes.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "exec/run.h"
#include "paths.h"

namespace zelto {
namespace {

// Compares the parsed bytes, so "2001:DB8:0:0::7" equals "2001:db8::7". A text that is no address
// equals nothing, not even itself.
bool same_address(std::string_view a, std::string_view b) {
  const std::optional<IpAddress> first = parse_address(a);
  const std::optional<IpAddress> second = parse_address(b);
  return first && second && first->ipv6 == second->ipv6 && first->bytes == second->bytes;
}

// The flag names between "<" and ">" of a "flags:" value, one of them `flag`.
bool has_flag(std::string_view flags, std::string_view flag) {
  // Without a "<", find gives npos, and npos + 1 wraps to 0: the whole text is kept, and "UP,HOST"
  // is read like "<UP,HOST>".
  flags = flags.substr(flags.find('<') + 1);
  flags = flags.substr(0, flags.find('>'));
  while (!flags.empty()) {
    const std::size_t comma = flags.find(',');
    // Whole names are compared, so "HOSTILE" is not taken for "HOST". For the last name comma is
    // npos, and substr takes the rest.
    if (trim(flags.substr(0, comma)) == flag) return true;
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  return false;
}

// route's arguments for the endpoint's host route, of the endpoint's family.
std::vector<std::string> host_route_args(const char* verb, const std::string& endpoint) {
  // A text that is not a numeric address would get no "-inet6" and pass as IPv4, so both callers
  // check is_numeric_address first.
  std::vector<std::string> args{"-nq", verb};
  if (is_ipv6_host(endpoint)) args.emplace_back("-inet6");
  args.insert(args.end(), {"-host", endpoint});
  return args;
}

}  // namespace

std::optional<std::string> parse_gateway(std::string_view route_output, bool ipv6) {
  for (std::string_view line : split_lines(route_output)) {
    if (!trim_start(line).starts_with("gateway:")) continue;
    std::string_view value = line.substr(line.find(':') + 1);
    if (!ipv6) value = value.substr(0, value.find(':'));
    value = trim(value);
    // An empty first gateway line ends the search; a later line with a value is not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

RouteAnswer parse_route_answer(std::string_view route_output, bool ipv6) {
  RouteAnswer answer;
  // The flags need a marker of their own: a first flags line without HOST leaves host false, which
  // looks the same as no flags line yet. For the two texts, being empty serves as the marker.
  bool flags_seen = false;
  for (std::string_view line : split_lines(route_output)) {
    line = trim_start(line);
    const std::string_view value = trim(line.substr(line.find(':') + 1));
    if (line.starts_with("interface:") && answer.interface.empty()) answer.interface = value;
    if (line.starts_with("destination:") && answer.destination.empty()) answer.destination = value;
    if (line.starts_with("flags:") && !flags_seen) {
      flags_seen = true;
      answer.host = has_flag(value, "HOST");
    }
  }
  const std::optional<std::string> gateway = parse_gateway(route_output, ipv6);
  // A route through a link prints something like "link#5" here. It is dropped, so a gateway that
  // is not empty can be given back to route as an address.
  if (gateway && is_numeric_address(*gateway)) answer.gateway = *gateway;
  return answer;
}

Result<RouteAnswer> query_route(const std::string& destination, bool ipv6) {
  std::vector<std::string> args{"-n", "get"};
  if (ipv6) args.emplace_back("-inet6");
  args.push_back(destination);
  const RunResult query = run_query(ROUTE, args, ROUTE_QUERY_BOUND);
  // The failure is passed on and not turned into an empty answer, because an empty answer means
  // "not in table".
  if (!query.ok()) return query.failure();
  return parse_route_answer(query.value(), ipv6);
}

Result<RouteAnswer> query_host_route(const std::string& address) {
  // The family is read from the address itself, so no separate flag can disagree with it.
  const bool ipv6 = is_ipv6_host(address);
  std::vector<std::string> args{"-n", "get"};
  if (ipv6) args.emplace_back("-inet6");
  args.insert(args.end(), {"-host", address});
  const RunResult query = run_query(ROUTE, args, ROUTE_QUERY_BOUND);
  if (!query.ok()) return query.failure();
  return parse_route_answer(query.value(), ipv6);
}

bool is_users_host_route(const Result<RouteAnswer>& before, const std::string& endpoint,
                         const std::vector<std::string>& ours) {
  if (!before.ok() || !before.value().host || !same_address(before.value().destination, endpoint)) return false;
  return std::none_of(ours.begin(), ours.end(), [&](const std::string& our) { return same_address(our, endpoint); });
}

std::vector<std::string> plan_route_texts(const RoutePlan& plan) {
  std::vector<std::string> texts;
  for (const RoutedPrefix& prefix : plan.prefixes) texts.push_back(prefix_text(prefix));
  return texts;
}

std::vector<std::string> route_delete_args(const std::string& prefix, const std::string& interface) {
  std::vector<std::string> args{"-nq", "delete"};
  if (prefix.find(':') != std::string::npos) args.emplace_back("-inet6");
  args.insert(args.end(), {"-net", prefix});
  if (!interface.empty()) args.insert(args.end(), {"-interface", interface});
  return args;
}

std::vector<std::string> delete_interface_routes(const std::string& interface, const std::vector<std::string>& prefixes) {
  std::vector<std::string> left;
  // Turns false at most once and never back, so after one refusal each remaining prefix costs a
  // single command, by destination.
  bool interface_known = !interface.empty();
  for (const std::string& prefix : prefixes) {
    RunResult deleted = run(ROUTE, route_delete_args(prefix, interface_known ? interface : std::string()));
    // route(8) exits non-zero only for an argument it cannot read: with
    // well-formed prefixes, an interface name it does not know. A route of a
    // family the interface had no address of outlives it (docs/macos.md).
    if (interface_known && !deleted.ok() && deleted.error_kind() == ErrorKind::failed) {
      interface_known = false;
      deleted = run(ROUTE, route_delete_args(prefix, {}));
    }
    // Looks at the last command run for this prefix, which is the second one if the first was
    // refused.
    if (!deleted.ok() && deleted.error_kind() == ErrorKind::unknown) left.push_back(prefix);
  }
  return left;
}

Result<std::string> default_gateway(bool ipv6) {
  Result<RouteAnswer> answer = query_route("default", ipv6);
  if (!answer.ok()) return answer.failure();
  return std::move(answer).value().gateway;
}

bool is_ipv6_host(std::string_view host) {
  const std::optional<IpAddress> address = parse_address(host);
  return address && address->ipv6;
}

void add_endpoint_route(const std::string& endpoint, const std::string& gateway) {
  // A text such as "-ifscope" would be read by route as an option, so neither argument goes
  // through unless it is an address.
  if (!is_numeric_address(endpoint) || !is_numeric_address(gateway)) return;
  std::vector<std::string> args = host_route_args("add", endpoint);
  args.push_back(gateway);
  (void)run(ROUTE, args);
}

std::vector<std::string> add_routes(const std::string& interface, const std::vector<std::string>& endpoints,
                                    const RoutePlan& plan) {
  std::optional<Result<std::string>> gateways[2];  // IPv4, IPv6: asked once, when first needed
  // A failed query is kept like a good one and not repeated. Three IPv4 endpoints and one IPv6
  // endpoint make two queries.
  const auto gateway_for = [&](bool ipv6) -> const Result<std::string>& {
    std::optional<Result<std::string>>& gateway = gateways[ipv6 ? 1 : 0];
    if (!gateway) gateway = default_gateway(ipv6);
    return *gateway;
  };
  // A full tunnel has always asked, endpoint or not; a split one asks only
  // for the endpoints it must route.
  if (endpoints.empty() && plan.full) (void)gateway_for(false);
  std::vector<std::string> used_gateways;
  for (const std::string& endpoint : endpoints) {
    const Result<std::string>& gateway = gateway_for(is_ipv6_host(endpoint));
    const bool routed = gateway.ok() && !gateway.value().empty() && is_numeric_address(endpoint);
    if (routed) add_endpoint_route(endpoint, gateway.value());
    used_gateways.push_back(routed ? gateway.value() : std::string());
  }
  // These come after the host routes. With a full tunnel's routes in place first, traffic to an
  // endpoint would go into the tunnel that depends on it.
  for (const std::vector<std::string>& args : route_commands(plan, interface)) (void)run(ROUTE, args);
  return used_gateways;
}

bool delete_endpoint_route(const std::string& endpoint) {
  // add_endpoint_route adds nothing for such a text, so there is nothing to remove.
  if (!is_numeric_address(endpoint)) return true;
  const RunResult deleted = run(ROUTE, host_route_args("delete", endpoint));
  return deleted.ok() || deleted.error_kind() != ErrorKind::unknown;
}

}  // namespace zelto
