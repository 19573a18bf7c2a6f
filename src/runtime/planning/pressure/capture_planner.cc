#include "runtime/planning/pressure/capture_planner.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

constexpr std::uint8_t kQueued = 1;
constexpr std::uint8_t kAssessed = 2;
constexpr std::uint8_t kExpanded = 4;
constexpr std::uint32_t kMaxSteps = 4096;

bool better(const CaptureValuation& v, const CaptureTargetAssessment& a, const CapturePlan& best,
            std::uint32_t best_dropped) {
  if (!best.present) return true;
  if (v.net_gain != best.valuation.net_gain) return v.net_gain > best.valuation.net_gain;
  if (a.evicted.size() != best.evicted.size()) return a.evicted.size() < best.evicted.size();
  if (a.dropped_checkpoints != best_dropped) return a.dropped_checkpoints < best_dropped;
  return a.ordinal < best.target_ordinal;
}

}  // namespace

SummaryCapturePressureSession::SummaryCapturePressureSession(q::ContextResources shortfall,
                                                             std::vector<q::ContextResources> released,
                                                             std::vector<std::uint32_t> checkpoints,
                                                             std::uint64_t own_transfer_cost)
    : shortfall_(shortfall),
      released_(std::move(released)),
      checkpoints_(std::move(checkpoints)),
      own_transfer_cost_(own_transfer_cost),
      targets_(1) {
  if (checkpoints_.size() != released_.size())
    throw std::invalid_argument("shared capture planning input is malformed");
}

CaptureTargetAssessment SummaryCapturePressureSession::run(std::uint32_t ordinal) {
  const std::vector<std::uint32_t>& evicted = targets_.at(ordinal);
  CaptureTargetAssessment a;
  a.ordinal = ordinal;
  a.evicted = evicted;
  a.cost_total = own_transfer_cost_;
  q::ContextResources freed;
  for (const std::uint32_t u : evicted) {
    freed = q::add_context_resources(freed, released_[u]);
    a.dropped_checkpoints = saturating_add_u32(a.dropped_checkpoints, checkpoints_[u]);
  }
  a.fits = q::resources_within(shortfall_, freed);
  const std::size_t next = evicted.empty() ? 0 : evicted.back() + 1;
  a.expandable = !a.fits && next < released_.size();
  return a;
}

std::uint32_t SummaryCapturePressureSession::prepare_expansion(std::uint32_t ordinal) {
  prepared_.clear();
  const std::vector<std::uint32_t>& evicted = targets_.at(ordinal);
  const std::size_t next = evicted.empty() ? 0 : evicted.back() + 1;
  for (std::size_t u = next; u < released_.size(); ++u) {
    prepared_.push_back(evicted);
    prepared_.back().push_back(static_cast<std::uint32_t>(u));
  }
  return static_cast<std::uint32_t>(prepared_.size());
}

std::vector<std::uint32_t> SummaryCapturePressureSession::commit_expansion() {
  std::vector<std::uint32_t> ordinals;
  for (std::vector<std::uint32_t>& target : prepared_) {
    ordinals.push_back(static_cast<std::uint32_t>(targets_.size()));
    targets_.push_back(std::move(target));
  }
  prepared_.clear();
  return ordinals;
}

CaptureValuation value_capture_pressure(const CapturePlanningInput& input,
                                        const CaptureTargetAssessment& target) {
  std::vector<PortfolioPolicy> policies(input.policies.begin(), input.policies.end());
  std::uint32_t own = 0;
  for (const PortfolioPolicy& p : policies) {
    if (p.owner == std::numeric_limits<std::uint32_t>::max())
      throw std::overflow_error("capture portfolio owner ID overflow");
    own = std::max(own, p.owner + 1);
  }
  policies.push_back({own, 0, static_cast<std::uint8_t>((input.capture_flags & 3u) != 0 ? 1 : 0)});
  std::vector<PortfolioCheckpoint> checkpoints;
  checkpoints.reserve(input.checkpoints.size() + 1);
  for (PortfolioCheckpoint c : input.checkpoints) {
    const bool lost = (input.replaces_owner && c.owner == input.replaced_owner) ||
                      std::binary_search(target.evicted.begin(), target.evicted.end(), c.owner);
    c.cost_after = lost ? c.value : c.current_cost;
    checkpoints.push_back(c);
  }
  checkpoints.push_back(
      {own, input.demand_mask, input.prefill_cost, input.prefill_cost, input.recovery_cost});
  const PortfolioTotals totals = value_portfolio(policies, checkpoints);

  CaptureValuation v;
  v.benefit_now = totals.benefit_now;
  v.benefit_after = totals.benefit_after;
  v.weighted_drop = totals.weighted_drop;
  const std::uint64_t w = static_cast<std::uint64_t>(input.waiting_requests) + 1;
  const std::uint64_t spent = saturating_mul(w, target.cost_total);
  const std::uint64_t own_cost = saturating_mul(w, input.own_transfer_cost);
  v.cost_excess = spent > own_cost ? spent - own_cost : 0;
  v.refused = totals.saturated != 0 || spent == kUnboundedCost || own_cost == kUnboundedCost;
  const std::uint64_t d = saturating_add(totals.benefit_now, totals.weighted_drop);
  const std::uint64_t dm = saturating_add(d, v.cost_excess);
  if (v.refused || d == kUnboundedCost || dm == kUnboundedCost || dm >= v.benefit_after) return v;
  v.net_gain = v.benefit_after - dm;
  v.worth_it = true;
  return v;
}

CapturePlanner::CapturePlanner() {
  queue_.reserve(kMaxSteps);
  flags_.reserve(kMaxSteps + 1);
}

std::uint8_t& CapturePlanner::flag(std::uint32_t ordinal) {
  if (ordinal >= flags_.size())
    throw std::logic_error("Program target ordinal exceeds the bounded search ledger");
  return flags_[ordinal];
}

CapturePlan CapturePlanner::plan_shared_capture(CapturePressureSession& session,
                                                const CapturePlanningInput& input) {
  const std::uint32_t budget = input.step_budget;
  if (!input.shared_possible || budget < 1 || budget > kMaxSteps)
    throw std::invalid_argument("shared capture planning input is malformed");
  queue_.clear();
  flags_.assign(budget + 1, 0);
  queue_.push_back(0);
  flag(0) |= kQueued;
  std::uint32_t used = 1;
  std::uint32_t assessed = 0;
  CapturePlan best;
  std::uint32_t best_dropped = 0;
  for (std::size_t k = 0; k < queue_.size() && assessed < budget; ++k) {
    const std::uint32_t ordinal = queue_[k];
    if ((flag(ordinal) & kAssessed) != 0) continue;
    const CaptureTargetAssessment a = session.run(ordinal);
    if (a.ordinal != ordinal) throw std::logic_error("shared capture target changed candidate identity");
    flag(ordinal) |= kAssessed;
    ++assessed;
    if (a.fits) {
      const CaptureValuation v = value_capture_pressure(input, a);
      if (v.worth_it && better(v, a, best, best_dropped)) {
        best.present = true;
        best.evicted = a.evicted;
        best.valuation = v;
        best.target_ordinal = ordinal;
        best_dropped = a.dropped_checkpoints;
      }
    }
    if (a.expandable && (flag(ordinal) & kExpanded) == 0) {
      if (session.prepare_expansion(ordinal) > budget - used) {
        session.release_expansion();
        continue;
      }
      const std::vector<std::uint32_t> children = session.commit_expansion();
      used += static_cast<std::uint32_t>(children.size());
      flag(ordinal) |= kExpanded;
      for (const std::uint32_t child : children) {
        if ((flag(child) & kQueued) != 0) continue;
        flag(child) |= kQueued;
        queue_.push_back(child);
      }
    }
  }
  best.option_ordinal = input.option_ordinal;
  best.targets_assessed = assessed;
  return best;
}

}  // namespace drelix::runtime
