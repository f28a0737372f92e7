// The rounds of the daemon's own work as its log marks them: each round
// logs "NAME: started" when it starts and "NAME: finished" when it ends, and
// every command it runs in between. Requests are answered beside a round, so
// a test that needs a round over waits for its mark, never for a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace harness {

// The rounds named `round` ("re-check", "DNS check", "start-up check") that
// have finished so far.
inline std::size_t rounds_finished(const Sandbox& sandbox, std::string_view round) {
  return events_starting(sandbox, "info " + std::string(round) + ": finished").size();
}

// Waits until at least `count` rounds named `round` have finished.
inline bool wait_for_rounds(const Sandbox& sandbox, std::string_view round, std::size_t count) {
  return eventually([&] { return rounds_finished(sandbox, round) >= count; }, WAIT_LIMIT, std::chrono::milliseconds(5));
}

// The log events of the rounds named `round`, each from its "started" mark to
// its "finished" mark, both included; a round not finished yet is left out.
inline std::vector<std::vector<std::string>> rounds_logged(const Sandbox& sandbox, std::string_view round) {
  const std::string started = "info " + std::string(round) + ": started";
  const std::string finished = "info " + std::string(round) + ": finished";
  std::vector<std::vector<std::string>> rounds;
  std::vector<std::string> open;
  bool in_round = false;
  for (const std::string& event : log_events(sandbox)) {
    if (event == started) {
      open = {event};
      in_round = true;
    } else if (in_round) {
      open.push_back(event);
      if (event == finished) {
        rounds.push_back(open);
        in_round = false;
      }
    }
  }
  return rounds;
}

}  // namespace harness
