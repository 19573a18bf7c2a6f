// Pressure problems for the search's tests: a cost model priced in prefilled
// tokens only, root candidates, retained owners and an injected clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/planning/pressure/pressure_search.h"

namespace drelix::runtime::pressure_testing {

using models::qwen3_5::ContextResources;
using models::qwen3_5::PrefillWork;

// 100 ns per prefilled token and nothing else, so costs are easy to read.
inline ContextCostModel token_model() {
  ContextCostModel m;
  m.prefill.token_ns_q32 = std::uint64_t{100} << 32;
  return m;
}

inline ContextResources pages(std::uint32_t main) {
  ContextResources r;
  r.main_kv_pages = main;
  return r;
}

inline PressureCandidate root(std::uint64_t tokens, ContextResources shortfall, bool destination = true) {
  PressureCandidate c;
  c.id = 0;
  c.cost_input.prefill = PrefillWork{1, tokens, 0, 0, 0};
  c.shortfall = shortfall;
  c.has_destination = destination;
  return c;
}

// A retained continuation of `tokens` tokens (its endpoint is worth their
// prefill, recovering it in place costs nothing) that frees `freed` pages.
// Its alternatives say the same: the rebuild of its tokens, or the restore
// in place.
inline PressureOwner owner(std::uint32_t freed, std::uint64_t tokens, std::uint64_t last_use,
                           bool supplies_destination = true) {
  PressureOwner o;
  o.released = pages(freed);
  o.retention_kind = 2;
  o.supplies_destination = supplies_destination;
  models::qwen3_5::RecoveryAlternative rebuild;
  rebuild.prefill = PrefillWork{1, tokens, 0, 0, 0};
  o.checkpoints.push_back({0, 100 * tokens, 0, 1, last_use, {}, {rebuild, {}}});
  return o;
}

// A steady clock that moves `step` ns at every reading.
struct FakeClock {
  std::shared_ptr<std::int64_t> t = std::make_shared<std::int64_t>(0);
  std::int64_t step = 0;
  std::int64_t operator()() const {
    const std::int64_t now = *t;
    *t += step;
    return now;
  }
};

struct Fixture {
  ContextCostModel model = token_model();
  PressureSearchLedger ledger;
  PressureProblem problem;

  Fixture(std::int64_t clock_step = 0, std::int64_t pass_ns = 50'000'000) {
    problem.capacity = pages(16);
    problem.capacity.lanes = 2;
    problem.clock = AdmissionClock{0, pass_ns, 1, nullptr, 1'000'000'000'000};
    problem.cost_model = &model;
    problem.now = FakeClock{std::make_shared<std::int64_t>(0), clock_step};
  }
  std::optional<PressurePlan> plan() { return plan_materialization_pressure(ledger, problem); }
};

}  // namespace drelix::runtime::pressure_testing
