/*
 * Checks the ledger's flag bytes, indexed by target ordinal, and its two queues, which pop the
 * lowest cost first. Each test resets a ledger of its own, so no state carries over.
 */
#include "runtime/planning/pressure/search_ledger.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace drelix::runtime {
namespace {

TEST(PressureSearchLedger, FlagBytesCoverEveryOrdinalASearchCanIssue) {
  PressureSearchLedger ledger;
  ledger.reset(3);
  // After reset(3) the highest ordinal accepted is 4099; 4100 must throw on both marking and
  // testing.
  ledger.mark_target(3 + 4096, kTargetQueued | kTargetAssessed);
  EXPECT_TRUE(ledger.test_target_bit(3 + 4096, kTargetAssessed));
  EXPECT_FALSE(ledger.test_target_bit(3 + 4096, kTargetExpanded));
  EXPECT_THROW(ledger.mark_target(3 + 4097, kTargetQueued), std::logic_error);
  EXPECT_THROW((void)ledger.test_target_bit(3 + 4097, kTargetQueued), std::logic_error);
  ledger.reset(3);  // every flag clear again
  EXPECT_FALSE(ledger.test_target_bit(3 + 4096, kTargetAssessed));
}

TEST(PressureSearchLedger, QueuesPopTheLeastEntryAndKeepEqualOnesInPlace) {
  PressureSearchLedger ledger;
  ledger.reset(1);
  std::uint32_t pushed = 0;
  // Ordinals follow push order, so bounds 30, 10, 20, 10 get 0, 1, 2, 3 and the ordinal tells the
  // two tens apart.
  for (std::uint64_t bound : {30u, 10u, 20u, 10u}) {
    PressureFrontierEntry e;
    e.cost_bound_ns = bound;
    e.target.target_ordinal = pushed++;  // not part of the order
    ledger.push_frontier(e);
  }
  // The two entries of bound 10 have equal keys: the first pushed stays on top.
  PressureFrontierEntry first = ledger.pop_frontier();
  EXPECT_EQ(first.cost_bound_ns, 10u);
  EXPECT_EQ(first.target.target_ordinal, 1u);
  EXPECT_EQ(ledger.pop_frontier().cost_bound_ns, 10u);
  EXPECT_EQ(ledger.pop_frontier().cost_bound_ns, 20u);
  EXPECT_EQ(ledger.pop_frontier().cost_bound_ns, 30u);
  // Four pushes and four pops leave the frontier empty, where another pop throws.
  EXPECT_THROW(ledger.pop_frontier(), std::logic_error);

  for (std::uint64_t critical : {7u, 3u, 5u}) {
    MaterializationOutcome o;
    o.critical_cost_ns = critical;
    ledger.push_expansion(make_expansion_entry({}, o));
  }
  // Reading the top must not remove it: the next pop returns the same 3.
  EXPECT_EQ(ledger.top_expansion().critical_cost_ns, 3u);
  EXPECT_EQ(ledger.pop_expansion().critical_cost_ns, 3u);
  EXPECT_EQ(ledger.pop_expansion().critical_cost_ns, 5u);
}

}  // namespace
}  // namespace drelix::runtime
