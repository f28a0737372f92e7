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

Answer answer_ping(std::string_view /*argument*/, Aftermath& /*after*/) { return std::string(OK_REPLY); }

Answer answer_status(std::string_view /*argument*/, Aftermath& /*after*/) { return status(); }

// The loop ends the route monitor before either reaches the worker, so that
// it is never a child that pkill or a tear-down could meet; only a tunnel
// that "up " brought up is followed from then on (a record that "down" kept
// is no tunnel, only what is still to be restored).
Answer answer_down(std::string_view /*argument*/, Aftermath& /*after*/) {
  down();
  if (const Status released = kill_switch_release("down"); !released.ok()) return released.failure();
  return std::string(OK_REPLY);
}

Answer answer_up(std::string_view configuration, Aftermath& after) {
  UpNotes notes;
  const Status outcome = up(configuration, notes);
  if (!outcome.ok()) return outcome.failure();
  kill_switch_after_up();
  after.follow = true;
  after.retry_takeover = notes.services_left_alone;
  return std::string(OK_REPLY);
}

Answer answer_kill_switch_on(std::string_view /*argument*/, Aftermath& /*after*/) {
  const Status turned = turn_kill_switch(true);
  if (!turned.ok()) return turned.failure();
  return std::string(OK_REPLY);
}

Answer answer_kill_switch_off(std::string_view /*argument*/, Aftermath& /*after*/) {
  const Status turned = turn_kill_switch(false);
  if (!turned.ok()) return turned.failure();
  return std::string(OK_REPLY);
}

Answer answer_kill_switch(std::string_view /*argument*/, Aftermath& /*after*/) { return kill_switch_reply(); }

constexpr RequestRow REQUESTS[] = {
    {"ping", Takes::nothing, answer_ping, Logged::counted, Served::at_once},
    {"status", Takes::nothing, answer_status, Logged::counted, Served::by_status},
    {"down", Takes::nothing, answer_down, Logged::listed, Served::as_change},
    {"up", Takes::configuration, answer_up, Logged::listed, Served::as_change, refused_from_text},
    {"killswitch on", Takes::nothing, answer_kill_switch_on, Logged::listed, Served::as_change},
    {"killswitch off", Takes::nothing, answer_kill_switch_off, Logged::listed, Served::as_change},
    // The record alone: no tool, so the loop answers it.
    {"killswitch", Takes::nothing, answer_kill_switch, Logged::counted, Served::at_once},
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

std::string serve_request(const Request& request, Aftermath& after) {
  if (request.row == nullptr) {
    log_counted(UNKNOWN_REQUEST_NAME);
    return std::string(UNKNOWN_COMMAND_REPLY);
  }
  const auto started = std::chrono::steady_clock::now();
  const Answer answer = request.row->answer(request.argument, after);
  log_outcome(request, answer, std::chrono::steady_clock::now() - started);
  return answer.ok() ? answer.value() : error_reply(answer.error());
}

std::optional<std::string> refusal_reply(const Request& request) {
  if (request.row == nullptr || request.row->refusal == nullptr) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const Status refused = request.row->refusal(request.argument);
  if (refused.ok()) return std::nullopt;
  const Answer answer = refused.failure();
  log_outcome(request, answer, std::chrono::steady_clock::now() - started);
  return error_reply(answer.error());
}

}  // namespace zelto
