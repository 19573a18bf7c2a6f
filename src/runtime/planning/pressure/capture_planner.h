// Capture planning: when a running request offers its state at a frontier
// as a shared prefix and the capture does not fit, which cached owners give
// up their state for it, and whether the capture is worth that. The planner
// opens a planning session for the single capture candidate (ID 0) over an
// owner side, walks its targets breadth first (the root with no action
// first, then the successors of each assessed target), within a step
// budget, values every target that fits as a checkpoint portfolio (the
// capture's own checkpoint gains, the victims' checkpoints lose), keeps the
// most valuable and seals it as a capture. One planner per engine core;
// scheduler thread; no locks.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/planning_session.h"
#include "runtime/planning/pressure/portfolio.h"

namespace drelix::runtime {

// One checkpoint of an owner as the owner side's recovery assessment of a
// target left it: what recovering it then costs (its cheapest way back)
// and whether it survives the actions.
struct CaptureRecoveryImpact {
  std::uint32_t owner = 0;
  models::qwen3_5::CheckpointKey key;
  std::uint64_t cost_after = 0;
  std::uint8_t survives = 1;
};

// What running one target of a capture pressure session tells.
struct CaptureTargetAssessment {
  std::uint32_t ordinal = 0;
  bool fits = false;                   // the capture fits once the target's actions ran
  bool expandable = false;             // a target with more actions may fit better
  std::vector<std::uint32_t> evicted;  // pressure owner IDs released whole, ascending
  std::vector<std::uint32_t> lesser;   // owners a lesser action keeps in their slot, ascending
  std::vector<CaptureRecoveryImpact> impacts;
  std::uint64_t cost_total = 0;        // the capture's own transfers and the actions', in ns
  std::uint32_t dropped_checkpoints = 0;
};

// Whether one checkpoint of an acting owner stays under the chosen plan.
struct CaptureCheckpointVerdict {
  std::uint32_t owner = 0;
  models::qwen3_5::CheckpointKey key;
  std::uint8_t kept = 0;
};

struct CapturePlanningInput {
  bool shared_possible = false;  // the assessment reports a possible shared capture
  // The cached owners (IDs as in the session) and their checkpoints.
  std::span<const PortfolioPolicy> policies;
  std::span<const PortfolioCheckpoint> checkpoints;
  // Parallel to `checkpoints`: their keys, which the owner side's recovery
  // records and the verdicts name.
  std::span<const models::qwen3_5::CheckpointKey> checkpoint_keys;
  bool replaces_owner = false;  // the option takes the place of a publication
  std::uint32_t replaced_owner = 0;
  std::uint8_t capture_flags = 0;   // bits 0 and 1: asked for explicitly
  std::uint32_t demand_mask = 0;    // of the capture's prefix
  std::uint64_t prefill_cost = 0;   // of rebuilding the capture's prefix
  std::uint64_t recovery_cost = 0;  // of recovering the published capture
  std::uint64_t own_transfer_cost = 0;
  std::uint32_t waiting_requests = 0;
  std::uint32_t option_ordinal = 0;
  std::uint32_t step_budget = 0;  // 1 to 4096
};

struct CaptureValuation {
  std::uint64_t benefit_now = 0;
  std::uint64_t benefit_after = 0;
  std::uint64_t weighted_drop = 0;
  std::uint64_t cost_excess = 0;
  std::uint64_t net_gain = 0;
  bool worth_it = false;
  bool refused = false;  // a sum or product saturated
};

// The capture's worth with `target`'s actions: the portfolio after (the
// capture's checkpoint recoverable, a replaced publication's lost, every
// other checkpoint at what the target's recovery records say recovering it
// then costs, or at its current cost without one) less the portfolio now,
// the weighted drop and the waiting requests' share of the actions'
// transfer cost. std::logic_error "capture pressure impact has no
// portfolio checkpoint", "capture pressure impact is duplicated";
// std::overflow_error "capture portfolio owner ID overflow" when an owner
// ID is all ones; the portfolio's refusals.
CaptureValuation value_capture_pressure(const CapturePlanningInput& input,
                                        const CaptureTargetAssessment& target);

// Move-only: it holds the sealed capture candidate.
struct CapturePlan {
  bool present = false;
  models::qwen3_5::AssessedCapturePlan sealed;
  std::vector<OwnerActionSummary> actions;  // the chosen target's owner actions
  std::vector<std::uint32_t> evicted;  // pressure owner IDs, ascending
  // Every checkpoint of the acting owners, in input order.
  std::vector<CaptureCheckpointVerdict> verdicts;
  CaptureValuation valuation;
  std::uint32_t option_ordinal = 0;
  std::uint32_t target_ordinal = 0;
  std::uint32_t targets_assessed = 0;
};

// Whether `plan` beats `best` among the plans of one capture's options: a
// larger net gain, or an equal one with a smaller option ordinal (the
// vacant slot's is 0, so it wins a tie with a replacement), or equal in
// both with a smaller target ordinal. Plans not present never win.
inline bool better_capture_plan(const CapturePlan& plan, const CapturePlan* best) {
  if (!plan.present) return false;
  if (best == nullptr || !best->present) return true;
  if (plan.valuation.net_gain != best->valuation.net_gain)
    return plan.valuation.net_gain > best->valuation.net_gain;
  if (plan.option_ordinal != best->option_ordinal) return plan.option_ordinal < best->option_ordinal;
  return plan.target_ordinal < best->target_ordinal;
}

class CapturePlanner {
 public:
  CapturePlanner();
  // The best worthwhile fitting target of `planning` (a session opened for
  // the capture alone, Program::start_capture_pressure_planning) within the
  // input's step budget: largest net gain, then fewer actions, then fewer
  // dropped checkpoints, then the smaller ordinal; the actions' transfers
  // are priced with `model`. Its candidate leaves `planning` sealed in the
  // plan. Not present when none fits and gains. std::invalid_argument
  // "shared capture planning input is malformed" (no shared capture
  // possible, a budget outside 1..4096, checkpoint keys not parallel to the
  // checkpoints); std::logic_error "capture pressure impact has no
  // supported recipe" (a recovery record without a way back), "shared capture
  // identity guidance changed candidate identity", "shared capture target
  // changed candidate identity", "shared capture child changed candidate
  // identity", "selected shared capture target could not be sealed",
  // "Program target ordinal exceeds the bounded search ledger"; the
  // planning's own refusals.
  CapturePlan plan_shared_capture(models::qwen3_5::CapturePressurePlanning& planning, const ContextCostModel& model,
                                  const CapturePlanningInput& input);

 private:
  struct Queued {
    PressureTargetRef target;
    std::uint32_t ordinal = 0;
  };
  std::uint8_t& flag(std::uint32_t ordinal);

  std::vector<Queued> queue_;
  std::vector<std::uint8_t> flags_;  // 1 queued, 2 assessed, 4 expanded
};

}  // namespace drelix::runtime
