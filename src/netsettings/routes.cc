#include "netsettings/routes.h"

#include <vector>

#include "exec/run.h"
#include "paths.h"

namespace zelto {
namespace {

// route reads an argument that begins with "-" as a modifier, so such an
// endpoint host would change which route is added or deleted.
bool safe_route_host(std::string_view host) { return !host.starts_with('-'); }

}  // namespace

std::optional<std::string> parse_gateway(std::string_view route_output, bool ipv6) {
  for (std::string_view line : split_lines(route_output)) {
    if (!trim_start(line).starts_with("gateway:")) continue;
    std::string_view value = line.substr(line.find(':') + 1);
    if (!ipv6) value = value.substr(0, value.find(':'));
    value = trim(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> default_gateway(bool ipv6) {
  std::vector<std::string> args{"-n", "get"};
  if (ipv6) args.emplace_back("-inet6");
  args.emplace_back("default");
  const RunResult result = run(ROUTE, args);
  if (!result.ok()) return std::nullopt;
  return parse_gateway(result.value(), ipv6);
}

bool is_ipv6_host(std::string_view host) { return host.find(':') != std::string_view::npos; }

void add_routes(const std::string& interface, const std::optional<std::string>& endpoint_host) {
  const bool ipv6 = endpoint_host && is_ipv6_host(*endpoint_host);
  const std::optional<std::string> gateway = default_gateway(ipv6);
  if (endpoint_host && gateway && safe_route_host(*endpoint_host)) {
    if (ipv6) {
      (void)run(ROUTE, {"-nq", "add", "-inet6", "-host", *endpoint_host, *gateway});
    } else {
      (void)run(ROUTE, {"-nq", "add", "-host", *endpoint_host, *gateway});
    }
  }
  const std::pair<const char*, const char*> split_routes[] = {
      {"-net", "0.0.0.0/1"}, {"-net", "128.0.0.0/1"}, {"-inet6", "::/1"}, {"-inet6", "8000::/1"}};
  for (const auto& [family, destination] : split_routes) {
    (void)run(ROUTE, {"-nq", "add", family, destination, "-interface", interface});
  }
}

void delete_endpoint_route(const std::string& endpoint_host) {
  if (!safe_route_host(endpoint_host)) return;
  if (is_ipv6_host(endpoint_host)) {
    (void)run(ROUTE, {"-nq", "delete", "-inet6", "-host", endpoint_host});
  } else {
    (void)run(ROUTE, {"-nq", "delete", "-host", endpoint_host});
  }
}

}  // namespace zelto
