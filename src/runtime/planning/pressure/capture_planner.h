// Capture planning: when a running request offers its state at a frontier
// as a shared prefix and the capture does not fit, which cached owners give
// up their state for it, and whether the capture is worth that. The planner
// walks the targets of a capture pressure session breadth first (the root
// with no action first, then targets with one more owner each), within a
// step budget, values every target that fits as a checkpoint portfolio (the
// capture's own checkpoint gains, the victims' checkpoints lose) and keeps
// the most valuable. The session is an interface, so that the planner runs
// over the summary session below or over the program's own planning
// session. One planner per engine core; scheduler thread; no locks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/planning/context_resources.h"
#include "runtime/planning/pressure/portfolio.h"

namespace drelix::runtime {

// What running one target of a capture pressure session tells.
struct CaptureTargetAssessment {
  std::uint32_t ordinal = 0;
  bool fits = false;                   // the capture fits once the target's actions ran
  bool expandable = false;             // a target with more actions may fit better
  std::vector<std::uint32_t> evicted;  // pressure owner IDs released whole, ascending
  std::uint64_t cost_total = 0;        // the capture's own transfers and the actions', in ns
  std::uint32_t dropped_checkpoints = 0;
};

// The targets of one capture, by ordinal (the root is 0). Successors are
// prepared, then either committed (they get new ordinals) or released.
class CapturePressureSession {
 public:
  virtual ~CapturePressureSession() = default;
  virtual CaptureTargetAssessment run(std::uint32_t ordinal) = 0;
  // The number of successors `ordinal` would get.
  virtual std::uint32_t prepare_expansion(std::uint32_t ordinal) = 0;
  virtual void release_expansion() = 0;
  // The ordinals of the prepared successors, now targets of the session.
  virtual std::vector<std::uint32_t> commit_expansion() = 0;
};

// A session over the owners' summaries: a target is a set of owners
// released whole; it fits when what they give back covers the capture's
// shortfall. Each set is reached once (an owner is added only above the
// target's highest), so ordinals follow breadth-first order.
class SummaryCapturePressureSession final : public CapturePressureSession {
 public:
  // `released[u]`: what releasing owner u gives back; `checkpoints[u]`: how
  // many checkpoints it holds. `own_transfer_cost`: the capture's own.
  SummaryCapturePressureSession(models::qwen3_5::ContextResources shortfall,
                                std::vector<models::qwen3_5::ContextResources> released,
                                std::vector<std::uint32_t> checkpoints, std::uint64_t own_transfer_cost);
  CaptureTargetAssessment run(std::uint32_t ordinal) override;
  std::uint32_t prepare_expansion(std::uint32_t ordinal) override;
  void release_expansion() override { prepared_.clear(); }
  std::vector<std::uint32_t> commit_expansion() override;

 private:
  models::qwen3_5::ContextResources shortfall_;
  std::vector<models::qwen3_5::ContextResources> released_;
  std::vector<std::uint32_t> checkpoints_;
  std::uint64_t own_transfer_cost_;
  std::vector<std::vector<std::uint32_t>> targets_;   // by ordinal
  std::vector<std::vector<std::uint32_t>> prepared_;  // successors awaiting commit or release
};

struct CapturePlanningInput {
  bool shared_possible = false;  // the assessment reports a possible shared capture
  // The cached owners (IDs as in the session) and their checkpoints.
  std::span<const PortfolioPolicy> policies;
  std::span<const PortfolioCheckpoint> checkpoints;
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
// capture's checkpoint recoverable, the victims' and a replaced
// publication's lost) less the portfolio now, the weighted drop and the
// waiting requests' share of the actions' transfer cost.
// std::overflow_error "capture portfolio owner ID overflow" when an owner
// ID is all ones; the portfolio's refusals.
CaptureValuation value_capture_pressure(const CapturePlanningInput& input,
                                        const CaptureTargetAssessment& target);

struct CapturePlan {
  bool present = false;
  std::vector<std::uint32_t> evicted;  // pressure owner IDs, ascending
  CaptureValuation valuation;
  std::uint32_t option_ordinal = 0;
  std::uint32_t target_ordinal = 0;
  std::uint32_t targets_assessed = 0;
};

class CapturePlanner {
 public:
  CapturePlanner();
  // The best worthwhile fitting target of `session` within the input's step
  // budget: largest net gain, then fewer evicted owners, then fewer dropped
  // checkpoints, then the smaller ordinal. Not present when none fits and
  // gains. std::invalid_argument "shared capture planning input is
  // malformed" (no shared capture possible, a budget outside 1..4096);
  // std::logic_error "shared capture target changed candidate identity"
  // (an assessment of another ordinal), "Program target ordinal exceeds the
  // bounded search ledger".
  CapturePlan plan_shared_capture(CapturePressureSession& session, const CapturePlanningInput& input);

 private:
  std::uint8_t& flag(std::uint32_t ordinal);

  std::vector<std::uint32_t> queue_;
  std::vector<std::uint8_t> flags_;  // 1 queued, 2 assessed, 4 expanded
};

}  // namespace drelix::runtime
