#include "control/requests.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "control/protocol.h"
#include "control/status.h"
#include "log/log.h"
#include "log/request_log.h"
#include "tunnel/redaction.h"
#include "tunnel/down.h"
#include "tunnel/kill_switch.h"
#include "tunnel/up.h"

namespace zelto {
namespace {

Answer answer_ping(std::string_view /*argument*/, Following& /*following*/) { return std::string(OK_REPLY); }

Answer answer_status(std::string_view /*argument*/, Following& /*following*/) { return status(); }

// "down" and "up " end the monitor before anything else, so that it is never
// a child that pkill or a tear-down could meet; only a tunnel that "up "
// brought up is followed from then on (a record that "down" kept is no
// tunnel, only what is still to be restored).
Answer answer_down(std::string_view /*argument*/, Following& following) {
  stop_following(following);
  down();
  if (const Status released = kill_switch_release("down"); !released.ok()) return released.failure();
  return std::string(OK_REPLY);
}

Answer answer_up(std::string_view configuration, Following& following) {
  stop_following(following);
  const Status outcome = up(configuration);
  if (!outcome.ok()) return outcome.failure();
  kill_switch_after_up();
  start_following(following);
  return std::string(OK_REPLY);
}

Answer answer_kill_switch_on(std::string_view /*argument*/, Following& /*following*/) {
  const Status turned = turn_kill_switch(true);
  if (!turned.ok()) return turned.failure();
  return std::string(OK_REPLY);
}

Answer answer_kill_switch_off(std::string_view /*argument*/, Following& /*following*/) {
  const Status turned = turn_kill_switch(false);
  if (!turned.ok()) return turned.failure();
  return std::string(OK_REPLY);
}

Answer answer_kill_switch(std::string_view /*argument*/, Following& /*following*/) { return kill_switch_reply(); }

constexpr RequestRow REQUESTS[] = {
    {"ping", Takes::nothing, answer_ping, Logged::counted},
    {"status", Takes::nothing, answer_status, Logged::counted},
    {"down", Takes::nothing, answer_down, Logged::listed},
    {"up", Takes::configuration, answer_up, Logged::listed},
    {"killswitch on", Takes::nothing, answer_kill_switch_on, Logged::listed},
    {"killswitch off", Takes::nothing, answer_kill_switch_off, Logged::listed},
    {"killswitch", Takes::nothing, answer_kill_switch, Logged::counted},
};

bool matches(const RequestRow& row, std::string_view command) {
  if (row.takes == Takes::nothing) return command == row.name;
  return command.size() > row.name.size() + 1 && command.starts_with(row.name) && command[row.name.size()] == ' ';
}

void log_outcome(const Request& request, const Answer& answer, std::chrono::nanoseconds took) {
  if (request.row->logged == Logged::counted) return log_counted(request.row->name);
  // The log knows nothing of configurations: what an error quotes of one is
  // hidden here, where the request is known.
  const std::optional<std::string> error =
      answer.ok() ? std::nullopt : std::optional(redacted_error(answer.error(), request.argument));
  log_request(request.row->name, error, took);
}

}  // namespace

std::span<const RequestRow> requests() { return REQUESTS; }

Request parse_request(std::string_view command) {
  const auto row =
      std::find_if(std::begin(REQUESTS), std::end(REQUESTS), [&](const RequestRow& r) { return matches(r, command); });
  if (row == std::end(REQUESTS)) return {};
  if (row->takes == Takes::nothing) return {row, {}};
  return {row, command.substr(row->name.size() + 1)};
}

std::string serve_request(const Request& request, Following& following) {
  if (request.row == nullptr) {
    log_counted(UNKNOWN_REQUEST_NAME);
    return std::string(UNKNOWN_COMMAND_REPLY);
  }
  const auto started = std::chrono::steady_clock::now();
  const Answer answer = request.row->answer(request.argument, following);
  log_outcome(request, answer, std::chrono::steady_clock::now() - started);
  return answer.ok() ? answer.value() : error_reply(answer.error());
}

}  // namespace zelto
