#include "runtime/planning/pressure/pressure_outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace drelix::runtime {
namespace {

PressureOutcome outcome(std::uint64_t total, std::uint32_t short_classes = 0, std::uint64_t shortfall = 0,
                        std::uint32_t steps = 0) {
  PressureOutcome o;
  o.total_cost_ns = total;
  o.short_classes = short_classes;
  o.normalized_shortfall = shortfall;
  o.steps = steps;
  return o;
}

TEST(PressureOutcomeOrder, AbsentIncumbentIsAlwaysReplaced) {
  PressureOutcome infeasible = outcome(~0ull, 6, ~0ull, ~0u);
  for (bool violation_first : {false, true}) {
    for (bool plain : {false, true}) {
      EXPECT_TRUE(compare_pressure_outcomes(outcome(0), std::nullopt, infeasible, violation_first, plain));
    }
  }
}

TEST(PressureOutcomeOrder, KeyFieldsDecideInTheirOrder) {
  // Each row moves one field by one step: +1 makes the outcome better, -1
  // worse. Rows are in key order.
  struct Row {
    const char* name;
    std::function<void(PressureOutcome&, int)> shift;
  };
  const auto down = [](auto& field, int better) { field = better > 0 ? field - 1 : field + 1; };
  const auto up = [](auto& field, int better) { field = better > 0 ? field + 1 : field - 1; };
  const std::vector<Row> rows = {
      {"total", [&](PressureOutcome& o, int d) { down(o.total_cost_ns, d); }},
      {"impact value", [&](PressureOutcome& o, int d) { down(o.impact_value_sum, d); }},
      {"marked", [&](PressureOutcome& o, int d) { down(o.marked_owners, d); }},
      {"evicted", [&](PressureOutcome& o, int d) { down(o.evicted_owners, d); }},
      {"dropped", [&](PressureOutcome& o, int d) { down(o.dropped_checkpoints, d); }},
      {"peak", [&](PressureOutcome& o, int d) { down(o.impact_peak, d); }},
      {"steps", [&](PressureOutcome& o, int d) { down(o.steps, d); }},
      {"short", [&](PressureOutcome& o, int d) { down(o.short_classes, d); }},
      {"shortfall", [&](PressureOutcome& o, int d) { down(o.normalized_shortfall, d); }},
      {"weight", [&](PressureOutcome& o, int d) { down(o.impact_weight_sum, d); }},
      {"actions", [&](PressureOutcome& o, int d) { down(o.action_count, d); }},
      {"materialization", [&](PressureOutcome& o, int d) { down(o.materialization_cost_ns, d); }},
      {"operations", [&](PressureOutcome& o, int d) { down(o.transfer_operations, d); }},
      {"bytes", [&](PressureOutcome& o, int d) { down(o.transfer_bytes, d); }},
      {"prefill", [&](PressureOutcome& o, int d) { down(o.prefill_tokens, d); }},
      {"patches", [&](PressureOutcome& o, int d) { down(o.vision_patches, d); }},
      {"cached tokens", [&](PressureOutcome& o, int d) { up(o.cached_tokens, d); }},
      {"session match", [&](PressureOutcome& o, int d) { o.session_match = d > 0 ? 1 : 0; }},
      {"candidate order", [&](PressureOutcome& o, int d) { down(o.candidate_order, d); }},
      {"target ordinal", [&](PressureOutcome& o, int d) { down(o.target_ordinal, d); }},
  };
  PressureOutcome base;
  for (const Row& row : rows) row.shift(base, -1);  // every field off its best value
  for (const Row& row : rows) row.shift(base, -1);
  base.session_match = 0;
  base.cached_tokens = 5;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].name);
    PressureOutcome better = base;
    rows[k].shift(better, +1);
    EXPECT_LT(compare_pressure_outcome_key_tail(pressure_outcome_key(better), pressure_outcome_key(base)), 0);
    EXPECT_TRUE(compare_pressure_outcomes(base, base, better, false, true));
    EXPECT_FALSE(compare_pressure_outcomes(base, better, base, false, true));
    // An earlier field outweighs it (the base's session flag is already at
    // its worse value, so that row is passed over).
    const std::size_t earlier = k >= 1 && std::string(rows[k - 1].name) == "session match" ? k - 2 : k - 1;
    if (k == 0) continue;
    rows[earlier].shift(better, -1);
    EXPECT_FALSE(compare_pressure_outcomes(base, base, better, false, true));
  }
  // Identical records compare equal and do not replace.
  EXPECT_EQ(compare_pressure_outcome_key_tail(pressure_outcome_key(base), pressure_outcome_key(base)), 0);
  EXPECT_FALSE(compare_pressure_outcomes(base, base, base, false, false));
}

TEST(PressureOutcomeOrder, GainPerCostPrefersAGainThenTheCheaperUnitOfShortfall) {
  const PressureOutcome reference = outcome(100, 1, 1000, 3);
  // A gain beats no gain however expensive.
  EXPECT_TRUE(
      compare_pressure_outcomes(reference, outcome(100, 1, 1000), outcome(1'000'000, 1, 900), false, false));
  EXPECT_FALSE(
      compare_pressure_outcomes(reference, outcome(1'000'000, 1, 900), outcome(100, 1, 1000), false, false));
  // Challenger: 100 ns for 10 units; incumbent: 50 ns for 2 units.
  EXPECT_TRUE(compare_pressure_outcomes(reference, outcome(150, 1, 998), outcome(200, 1, 990), false, false));
  EXPECT_FALSE(
      compare_pressure_outcomes(reference, outcome(200, 1, 990), outcome(150, 1, 998), false, false));
  // Equal ratios (here both without cost excess): the key decides.
  PressureOutcome a = outcome(90, 1, 500);
  PressureOutcome b = outcome(80, 1, 900);
  EXPECT_TRUE(compare_pressure_outcomes(reference, a, b, false, false));
  // Products compared in 128 bits: 2^62 x 2^20 against 2^61 x 2^21 are equal.
  PressureOutcome huge_c = outcome(100 + (1ull << 62), 1, 1000 - (1ull << 10));
  PressureOutcome huge_i = outcome(100 + (1ull << 61), 1, 1000 - (1ull << 9));
  const PressureOutcome big_ref = outcome(100, 1, 1ull << 40);
  huge_c.normalized_shortfall = (1ull << 40) - (1ull << 21);
  huge_i.normalized_shortfall = (1ull << 40) - (1ull << 20);
  // cost(C) x gain(I) = 2^62 x 2^20 = cost(I) x gain(C) = 2^61 x 2^21: key decides (I is cheaper).
  EXPECT_FALSE(compare_pressure_outcomes(big_ref, huge_i, huge_c, false, false));
  huge_c.total_cost_ns -= 1;  // now strictly cheaper per unit
  EXPECT_TRUE(compare_pressure_outcomes(big_ref, huge_i, huge_c, false, false));
}

TEST(PressureOutcomeOrder, ViolationFirstPrefersNoShortfallThenFewerSteps) {
  const PressureOutcome reference = outcome(0, 2, 5000, 4);
  EXPECT_TRUE(
      compare_pressure_outcomes(reference, outcome(1, 1, 10, 1), outcome(1'000'000, 0, 0, 0), true, false));
  EXPECT_FALSE(
      compare_pressure_outcomes(reference, outcome(1'000'000, 0, 0, 0), outcome(1, 1, 10, 1), true, false));
  // Both violate: fewer steps first, whatever the cost and shortfall.
  EXPECT_TRUE(
      compare_pressure_outcomes(reference, outcome(1, 1, 10, 3), outcome(900, 2, 4000, 2), true, false));
  // Both clear: the plain key.
  EXPECT_TRUE(compare_pressure_outcomes(reference, outcome(20), outcome(10), true, false));
}

TEST(MaterializationOutcomeOrder, CostsThenImpactThenCacheAndCandidate) {
  MaterializationOutcome a;
  a.total_cost_ns = 100;
  MaterializationOutcome b = a;
  b.cached_tokens = 64;  // more cached tokens are better
  EXPECT_TRUE(b.better_than(a));
  b = a;
  b.session_match = 1;
  EXPECT_TRUE(b.better_than(a));
  b.impact_peak = 1;  // an earlier field outweighs the session match
  EXPECT_TRUE(a.better_than(b));
  b = a;
  b.target_ordinal = 3;
  EXPECT_TRUE(a.better_than(b));
  EXPECT_FALSE(a.better_than(a));

  // The expansion order puts the critical cost where the total was.
  MaterializationOutcome cheap_total = a;
  cheap_total.critical_cost_ns = 50;
  MaterializationOutcome cheap_critical = a;
  cheap_critical.total_cost_ns = 1000;
  cheap_critical.critical_cost_ns = 10;
  EXPECT_LT(compare_expansion_entries(make_expansion_entry({}, cheap_critical),
                                      make_expansion_entry({}, cheap_total)),
            0);
}

TEST(FrontierOrder, CostBoundFirstThenOutcomeKey) {
  PressureFrontierEntry a;
  a.cost_bound_ns = 10;
  a.outcome.total_cost_ns = 1000;
  PressureFrontierEntry b;
  b.cost_bound_ns = 20;
  b.outcome.total_cost_ns = 1;
  EXPECT_LT(compare_frontier_entries(a, b), 0);
  b.cost_bound_ns = 10;
  EXPECT_GT(compare_frontier_entries(a, b), 0);
}

}  // namespace
}  // namespace drelix::runtime
