/*
 * Runs a bounded search over the pressure session's targets and turns the best one into a sealed
 * capture plan. Each assessment that fits passes from the session through valued_target into
 * value_capture_pressure, which compares the checkpoint portfolio before and after; better then
 * ranks the result and verdicts_of records which checkpoints stay. The queue and the flag bytes
 * belong to the planner and are reset at the start of each plan_shared_capture call, so calls must
 * not overlap. Sealing comes last, because it consumes the assessment held for the best target.
 */
#include "runtime/planning/pressure/capture_planner.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// Bits combined in one byte per target ordinal, so a target can be queued, assessed and expanded
// at once.
constexpr std::uint8_t kQueued = 1;
constexpr std::uint8_t kAssessed = 2;
constexpr std::uint8_t kExpanded = 4;
constexpr std::uint32_t kMaxSteps = 4096;

// The leading target's live assessment, kept because sealing needs it, with the two totals that
// break ties. The rest of its ranking data sits in CapturePlan, so both must be updated together.
struct Best {
  PressureAssessment assessment;
  std::uint32_t actions = 0;
  std::uint32_t dropped = 0;
};

// A strict order: a gain of 500 with 3 actions beats 400 with 1, while at equal gains 2 actions
// beat 3. The ordinal settles what is left, so the choice does not depend on visiting order.
bool better(const CaptureValuation& v, const PressureAssessment& a, const CapturePlan& plan,
            const std::optional<Best>& best) {
  if (!best) return true;
  if (v.net_gain != plan.valuation.net_gain) return v.net_gain > plan.valuation.net_gain;
  if (a.total_actions != best->actions) return a.total_actions < best->actions;
  if (a.total_dropped_checkpoints != best->dropped) return a.total_dropped_checkpoints < best->dropped;
  return a.target.ordinal < plan.target_ordinal;
}

// The valuation's view of an assessment: the owners it acts on, what its
// recovery records say of every checkpoint, and what its transfers cost
// beside the capture's own.
CaptureTargetAssessment valued_target(const PressureAssessment& a, const ContextCostModel& model,
                                      std::uint64_t own_transfer_cost) {
  CaptureTargetAssessment t;
  t.ordinal = a.target.ordinal;
  t.fits = a.kind == PressureOutcomeKind::Fits;
  t.expandable = a.expandable != 0;
  for (const OwnerActionSummary& s : a.actions)
    (s.evicts_whole_owner != 0 ? t.evicted : t.lesser).push_back(s.owner_id);
  // verdicts_of looks owners up by binary search, which needs both lists ascending.
  std::sort(t.evicted.begin(), t.evicted.end());
  std::sort(t.lesser.begin(), t.lesser.end());
  for (const RecoveryWorkEntry& e : a.recovery_work) {
    if (e.count == 0) throw std::logic_error("capture pressure impact has no supported recipe");
    t.impacts.push_back({e.owner_id, e.key, model.cheapest_recovery_cost(a.alternatives_of(e)), e.survives});
  }
  // The sum saturates instead of wrapping, so an enormous transfer cannot come out looking cheap.
  const auto& t1 = a.cost_input.t1;
  t.cost_total = saturating_add(own_transfer_cost, model.transfer_set_cost(t1[0], t1[1], t1[2]));
  t.dropped_checkpoints = a.total_dropped_checkpoints;
  return t;
}

// Returns the first match, or null when the target has no record for this checkpoint. The pointer
// refers into target.impacts and is valid only while that vector is unchanged.
const CaptureRecoveryImpact* impact_of(const CaptureTargetAssessment& target, std::uint32_t owner,
                                       const models::qwen3_5::CheckpointKey& key) {
  for (const CaptureRecoveryImpact& i : target.impacts) {
    if (i.owner == owner && i.key == key) return &i;
  }
  return nullptr;
}

// Every checkpoint of the acting owners, in input order: kept unless its
// owner goes whole or the recovery records say it does not survive.
std::vector<CaptureCheckpointVerdict> verdicts_of(const CapturePlanningInput& input,
                                                  const CaptureTargetAssessment& target) {
  std::vector<CaptureCheckpointVerdict> out;
  for (std::size_t k = 0; k < input.checkpoints.size(); ++k) {
    const std::uint32_t owner = input.checkpoints[k].owner;
    const models::qwen3_5::CheckpointKey& key = input.checkpoint_keys[k];
    // Eviction is tested first, so a recovery record that says a checkpoint survives cannot keep
    // it once its owner goes whole. Checkpoints of owners that do not act get no verdict.
    if (std::binary_search(target.evicted.begin(), target.evicted.end(), owner)) {
      out.push_back({owner, key, 0});
    } else if (std::binary_search(target.lesser.begin(), target.lesser.end(), owner)) {
      const CaptureRecoveryImpact* i = impact_of(target, owner, key);
      out.push_back({owner, key, static_cast<std::uint8_t>(i == nullptr || i->survives != 0 ? 1 : 0)});
    }
  }
  return out;
}

}  // namespace

// Prices the capture as one more owner in the portfolio, holding a single checkpoint. The owner
// and checkpoint lists are copied, so the input stays unchanged for the next target.
CaptureValuation value_capture_pressure(const CapturePlanningInput& input,
                                        const CaptureTargetAssessment& target) {
  std::vector<PortfolioPolicy> policies(input.policies.begin(), input.policies.end());
  std::uint32_t own = 0;
  for (const PortfolioPolicy& p : policies) {
    // The capture takes the ID after the largest one: owners 0, 2 and 5 give it 6, and no owners
    // give it 0. An all-ones ID would wrap to 0 and could collide with a real owner.
    if (p.owner == std::numeric_limits<std::uint32_t>::max())
      throw std::overflow_error("capture portfolio owner ID overflow");
    own = std::max(own, p.owner + 1);
  }
  policies.push_back({own, 0, static_cast<std::uint8_t>((input.capture_flags & 3u) != 0 ? 1 : 0)});
  if (input.checkpoint_keys.size() != input.checkpoints.size())
    throw std::invalid_argument("shared capture planning input is malformed");
  // impact_of stops at the first match, so a second record would be ignored silently, and a record
  // for an unlisted checkpoint would leave its loss out of the totals. Both are refused before
  // pricing.
  for (std::size_t k = 0; k < target.impacts.size(); ++k) {
    const CaptureRecoveryImpact& i = target.impacts[k];
    for (std::size_t j = 0; j < k; ++j) {
      if (target.impacts[j].owner == i.owner && target.impacts[j].key == i.key)
        throw std::logic_error("capture pressure impact is duplicated");
    }
    bool listed = false;
    for (std::size_t c = 0; c < input.checkpoints.size() && !listed; ++c)
      listed = input.checkpoints[c].owner == i.owner && input.checkpoint_keys[c] == i.key;
    if (!listed) throw std::logic_error("capture pressure impact has no portfolio checkpoint");
  }
  std::vector<PortfolioCheckpoint> checkpoints;
  checkpoints.reserve(input.checkpoints.size() + 1);
  for (std::size_t k = 0; k < input.checkpoints.size(); ++k) {
    PortfolioCheckpoint c = input.checkpoints[k];
    // The replaced owner is tested before the recovery records, so its checkpoint costs its full
    // value afterwards even if a record offers a cheaper recovery.
    if (input.replaces_owner && c.owner == input.replaced_owner) {
      c.cost_after = c.value;
    } else if (const CaptureRecoveryImpact* i = impact_of(target, c.owner, input.checkpoint_keys[k])) {
      c.cost_after = i->cost_after;
    } else {
      c.cost_after = c.current_cost;
    }
    checkpoints.push_back(c);
  }
  // Before the capture its prefix costs a full prefill, and afterwards only the recovery cost;
  // that difference is what the capture can gain.
  checkpoints.push_back(
      {own, input.demand_mask, input.prefill_cost, input.prefill_cost, input.recovery_cost});
  const PortfolioTotals totals = value_portfolio(policies, checkpoints);

  CaptureValuation v;
  v.benefit_now = totals.benefit_now;
  v.benefit_after = totals.benefit_after;
  v.weighted_drop = totals.weighted_drop;
  // Adding one keeps the weight at least 1 with nobody waiting. With 2 waiting, a total of 500 and
  // an own cost of 200 become 1500 and 600, an excess of 900.
  const std::uint64_t w = static_cast<std::uint64_t>(input.waiting_requests) + 1;
  const std::uint64_t spent = saturating_mul(w, target.cost_total);
  const std::uint64_t own_cost = saturating_mul(w, input.own_transfer_cost);
  v.cost_excess = spent > own_cost ? spent - own_cost : 0;
  // Saturated figures cannot be compared: if both products hit the ceiling, their difference would
  // be 0 and the actions would look free.
  v.refused = totals.saturated != 0 || spent == kUnboundedCost || own_cost == kUnboundedCost;
  const std::uint64_t d = saturating_add(totals.benefit_now, totals.weighted_drop);
  const std::uint64_t dm = saturating_add(d, v.cost_excess);
  // Breaking even is not enough, and the test also keeps the subtraction below from wrapping. With
  // 1000 now, a drop of 100 and an excess of 900, a benefit after of 2500 gains 500, while 2000
  // gains nothing.
  if (v.refused || d == kUnboundedCost || dm == kUnboundedCost || dm >= v.benefit_after) return v;
  v.net_gain = v.benefit_after - dm;
  v.worth_it = true;
  return v;
}

CapturePlanner::CapturePlanner() {
  queue_.reserve(kMaxSteps);
  flags_.reserve(kMaxSteps + 1);
}

// Ordinals index the ledger directly, so a budget of 4 admits ordinals 0 to 4. The ledger is not
// resized during a search, so the returned reference stays valid.
std::uint8_t& CapturePlanner::flag(std::uint32_t ordinal) {
  if (ordinal >= flags_.size())
    throw std::logic_error("Program target ordinal exceeds the bounded search ledger");
  return flags_[ordinal];
}

CapturePlan CapturePlanner::plan_shared_capture(q::CapturePressurePlanning& session, const ContextCostModel& model,
                                                const CapturePlanningInput& input) {
  const std::uint32_t budget = input.step_budget;
  if (!input.shared_possible || budget < 1 || budget > kMaxSteps ||
      input.checkpoint_keys.size() != input.checkpoints.size())
    throw std::invalid_argument("shared capture planning input is malformed");
  queue_.clear();
  flags_.assign(budget + 1, 0);
  const PressureTargetRef root = session.candidate_index();
  if (session.apply_guidance(root).candidate_id != 0)
    throw std::logic_error("shared capture identity guidance changed candidate identity");
  queue_.push_back({root, root.ordinal});
  flag(root.ordinal) |= kQueued;
  // The root counts against the budget as a committed target.
  std::uint32_t used = 1;
  std::uint32_t assessed = 0;
  CapturePlan plan;
  std::optional<Best> best;
  // The loop goes by index and copies the entry because expansion appends to queue_, which can
  // move its elements.
  for (std::size_t k = 0; k < queue_.size() && assessed < budget; ++k) {
    const Queued entry = queue_[k];
    if ((flag(entry.ordinal) & kAssessed) != 0) continue;
    PressureAssessment a = session.run(entry.target);
    if (a.candidate_id != 0 || a.target.ordinal != entry.ordinal)
      throw std::logic_error("shared capture target changed candidate identity");
    flag(entry.ordinal) |= kAssessed;
    ++assessed;
    // Read now because the assessment may be moved into best before the expansion step. Targets
    // that do not fit are expanded too, since their successors may.
    const bool expandable = a.expandable != 0;
    if (a.kind == PressureOutcomeKind::Fits) {
      const CaptureTargetAssessment t = valued_target(a, model, input.own_transfer_cost);
      const CaptureValuation v = value_capture_pressure(input, t);
      if (v.worth_it && better(v, a, plan, best)) {
        plan.evicted = t.evicted;
        plan.actions = a.actions;
        plan.verdicts = verdicts_of(input, t);
        plan.valuation = v;
        plan.target_ordinal = entry.ordinal;
        best = Best{PressureAssessment{}, a.total_actions, a.total_dropped_checkpoints};
        best->assessment = std::move(a);  // the earlier best's result slot is released
      }
    }
    if (expandable && (flag(entry.ordinal) & kExpanded) == 0) {
      PressureExpansion x = session.expand_target(entry.target);
      // Targets committed and targets assessed are limited separately. With a budget of 8 and 6
      // used, 3 successors are released uncommitted while 2 are accepted; the search goes on, as a
      // later target may have a smaller expansion.
      if (x.successors > budget - used) {
        session.release_expansion(x);
        continue;
      }
      const CommittedExpansion c = session.commit_prepared_target(x);
      used += c.new_targets;
      flag(entry.ordinal) |= kExpanded;
      // A committed set can include targets reached earlier by another path; the queued bit keeps
      // them from entering the queue twice.
      for (const PressureTargetRef child : c.targets) {
        if (session.apply_guidance(child).candidate_id != 0)
          throw std::logic_error("shared capture child changed candidate identity");
        if ((flag(child.ordinal) & kQueued) != 0) continue;
        flag(child.ordinal) |= kQueued;
        queue_.push_back({child, child.ordinal});
      }
    }
    // An assessment not kept as the best releases its result slot here.
  }
  if (best) {
    std::optional<q::AssessedCapturePlan> sealed = session.seal_as_capture(std::move(best->assessment));
    if (!sealed) throw std::logic_error("selected shared capture target could not be sealed");
    plan.sealed = std::move(*sealed);
    plan.present = true;
  } else {
    plan = CapturePlan{};
  }
  // Set after both branches, so a plan that is not present still reports its option and how many
  // targets were assessed.
  plan.option_ordinal = input.option_ordinal;
  plan.targets_assessed = assessed;
  return plan;
}

}  // namespace drelix::runtime
