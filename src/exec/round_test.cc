/*
 * Checks the rules of a round as plain functions, with tables of cases and without threads, sleeps
 * or child processes. The first table gives allow_command a state and compares both the verdict
 * and the bound; the second gives after_command one finished command and compares the reason for
 * the end and the summed time.
 */
#include "exec/round.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Round, the_budget_bounds_each_query_and_a_change_keeps_its_own_bound) {
  const struct {
    const char* name;
    bool is_query;
    seconds own_bound;
    // Filled in member order: spent, ended, change_waiting. What a case leaves out keeps its
    // default, so {milliseconds(7500)} is a round still running with 7.5 s spent.
    RoundSeen seen;
    Allowance allowed;
  } cases[] = {
      {"a fresh round: the query's own bound", true, seconds(5), {}, {true, seconds(5)}},
      {"7.5 s spent: 2 s left", true, seconds(5), {milliseconds(7500)}, {true, seconds(2)}},
      {"9.2 s spent: less than a second left", true, seconds(5), {milliseconds(9200)}, {false, {}}},
      {"budget spent", true, seconds(5), {seconds(10), RoundEnd::budget_spent}, {false, {}}},
      {"a query timed out before", true, seconds(5), {seconds(5), RoundEnd::query_timed_out}, {false, {}}},
      {"a change after a timed-out query is carried out", false, seconds(30),
       {seconds(5), RoundEnd::query_timed_out}, {true, seconds(30)}},
      {"a change once the budget is spent", false, seconds(30), {seconds(12), RoundEnd::budget_spent},
       {true, seconds(30)}},
      {"a change waits: no query", true, seconds(5), {{}, RoundEnd::running, true}, {false, {}}},
      {"a change waits: no change either", false, seconds(30), {{}, RoundEnd::running, true}, {false, {}}},
  };
  for (const auto& c : cases) {
    const Allowance allowed = allow_command(c.is_query, c.own_bound, c.seen);
    EXPECT_EQ(allowed.run, c.allowed.run) << c.name;
    // Refusals are compared too; their bound is zero.
    EXPECT_EQ(allowed.bound, c.allowed.bound) << c.name;
  }
}

// The limit is one second left of the 10 s: 6 s and 3.5 s leave 0.5 s and end the round, while 6 s
// and 2.9 s leave 1.1 s and it goes on.
TEST(Round, a_query_at_its_bound_or_the_budget_spent_ends_the_round) {
  const struct {
    const char* name;
    RoundSeen before;
    bool is_query;
    milliseconds took;
    bool timed_out;
    RoundEnd ended;
  } cases[] = {
      {"a quick query", {}, true, milliseconds(20), false, RoundEnd::running},
      {"a query at its bound", {}, true, seconds(5), true, RoundEnd::query_timed_out},
      {"a change at its bound goes on", {}, false, seconds(5), true, RoundEnd::running},
      {"the budget spent by a slow query", {milliseconds(6000)}, true, milliseconds(3500), false,
       RoundEnd::budget_spent},
      {"just short of the budget", {milliseconds(6000)}, true, milliseconds(2900), false, RoundEnd::running},
      {"an end stays what it was", {seconds(5), RoundEnd::query_timed_out}, true, seconds(5), false,
       RoundEnd::query_timed_out},
  };
  for (const auto& c : cases) {
    const RoundSeen after = after_command(c.before, c.is_query, c.took, c.timed_out);
    EXPECT_EQ(after.ended, c.ended) << c.name;
    // Time counts in each case, also for a change and for a command that ran after the round had
    // ended.
    EXPECT_EQ(after.spent, c.before.spent + c.took) << c.name;
  }
}

}  // namespace
}  // namespace zelto
