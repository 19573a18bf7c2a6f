// The targets of the pressure search and their outcomes: what a choice of
// evicted owners leaves short, whether it gives the admission a slot, and
// what it costs with the checkpoint value it gives up.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime::pressure_detail {
namespace {

using models::qwen3_5::ContextResources;

// Weight guided_outcome adds to normalized_shortfall when the admission has no slot, so a missing
// destination ranks as a shortfall of its own.
constexpr std::uint64_t kWholeClass = std::uint64_t{1} << 20;

}  // namespace

// The positions are a contract: remaining_shortfall rebuilds a ContextResources from them by
// index. Positions 0 to 4 go back into 32-bit fields, while position 5, host_kv_bytes, stays 64
// bits wide. Reordering here means reordering there.
std::array<std::uint64_t, 6> resource_fields(const ContextResources& r) noexcept {
  return {r.lanes, r.state_images, r.main_kv_pages, r.backend_kv_pages, r.host_state_images, r.host_kv_bytes};
}

// Tells whether an entry's own amounts count in this target. A variant whose base owner is evicted
// too is left out, because the whole eviction already covers it and counting both would free the
// same resources twice. With entry 1 a variant of entry 0 and both flags set, entry 0 counts and
// entry 1 does not. Entries past the end of the evicted set count as kept.
bool takes(const PressureProblem& problem, const Target& t, std::uint32_t owner) {
  if (owner >= t.evicted.size() || t.evicted[owner] == 0) return false;
  const std::optional<std::uint32_t>& base = problem.owners[owner].variant_of;
  return !base || *base >= t.evicted.size() || t.evicted[*base] == 0;
}

// True for the candidate's source itself and for any variant of it. The last comparison is between
// two optionals, but source is known to be set by then, so an entry without a base cannot match by
// both being empty.
bool acts_on_source(const PressureProblem& problem, std::uint32_t c, std::uint32_t u) {
  const std::optional<std::uint32_t>& source = problem.candidates.at(c).source_owner;
  return source && (*source == u || problem.owners.at(u).variant_of == source);
}

// Sums needs and supplies separately per class and subtracts once at the end, so a surplus from
// one owner can cover what another requires, whatever their order. For one class with shortfall 5
// and headroom 1, taking an owner that requires 2 and releases 4 gives need 7, have 5 and 2 left.
ContextResources remaining_shortfall(const PressureProblem& problem, const Target& target) {
  const PressureCandidate& candidate = problem.candidates.at(target.candidate);
  std::array<std::uint64_t, 6> need = resource_fields(candidate.shortfall);
  std::array<std::uint64_t, 6> have = resource_fields(candidate.headroom);
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    if (!takes(problem, target, u)) continue;
    const std::array<std::uint64_t, 6> required = resource_fields(problem.owners[u].required);
    const std::array<std::uint64_t, 6> freed = resource_fields(problem.owners[u].released);
    for (std::size_t k = 0; k < 6; ++k) {
      need[k] = saturating_add(need[k], required[k]);
      have[k] = saturating_add(have[k], freed[k]);
    }
  }
  std::array<std::uint64_t, 6> left{};
  // The comparison comes first because the values are unsigned: a surplus must give 0, not a huge
  // wrapped difference.
  for (std::size_t k = 0; k < 6; ++k) left[k] = need[k] > have[k] ? need[k] - have[k] : 0;
  constexpr std::uint64_t kU32 = 0xFFFFFFFFu;
  // The sums are 64-bit, so a class can exceed its 32-bit field. Without this clamp the casts
  // below would cut 0x100000000 down to 0 and report a large shortfall as none.
  for (std::size_t k = 0; k < 5; ++k) left[k] = std::min(left[k], kU32);
  return {static_cast<std::uint32_t>(left[0]), static_cast<std::uint32_t>(left[1]),
          static_cast<std::uint32_t>(left[2]), static_cast<std::uint32_t>(left[3]),
          static_cast<std::uint32_t>(left[4]), left[5]};
}

// Asks takes() rather than the raw flag, so a variant hidden by its base's eviction cannot supply
// the slot; the base entry must do so itself.
bool destination_available(const PressureProblem& problem, const Target& target) {
  if (problem.candidates.at(target.candidate).has_destination) return true;
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    if (takes(problem, target, u) && problem.owners[u].supplies_destination) return true;
  }
  return false;
}

// Every class must be covered in full, and no eviction can lift blocked_otherwise, so that is
// tested first and spares the sums.
bool admissible(const PressureProblem& problem, const Target& target) {
  return !problem.candidates.at(target.candidate).blocked_otherwise &&
         remaining_shortfall(problem, target) == ContextResources{} && destination_available(problem, target);
}

// Prices the candidate as it stands, with no owner acted on, so the eviction and loss fields keep
// their defaults. The ordinal equals the candidate's index, which gives the untouched targets the
// ordinals from 0 up. materialization_outcome starts from this result and overwrites what actions
// change. Needs a non-null cost_model.
MaterializationOutcome identity_outcome(const PressureProblem& problem, std::uint32_t candidate) {
  const PressureCandidate& c = problem.candidates.at(candidate);
  const CostBreakdown b = problem.cost_model->cost_breakdown(c.cost_input);
  MaterializationOutcome o;
  o.materialization_cost_ns = b.total_cost;
  o.total_cost_ns = b.total_cost;
  o.critical_cost_ns = b.critical_cost;
  o.transfer_operations = b.transfer_operations;
  o.transfer_bytes = b.transfer_bytes;
  o.prefill_tokens = c.cost_input.prefill.tokens;
  o.vision_patches = c.cost_input.prefill.vision_patches;
  o.cached_tokens = c.cached_tokens;
  o.session_match = c.session_match;
  o.candidate_order = candidate;
  o.target_ordinal = candidate;
  return o;
}

// Tries each candidate with nothing evicted and keeps the best admissible one. A search is still
// asked for if some candidate does not fit as it is, or if an admissible one has device_copy set.
// With no admissible candidate, ranking.best is left as it was initialized and the admissible
// count stays 0.
IdentityRanking rank_identity_outcomes(const PressureProblem& problem) {
  IdentityRanking ranking;
  std::optional<MaterializationOutcome> best;
  for (std::uint32_t c = 0; c < problem.candidates.size(); ++c) {
    if (!admissible(problem, Target{c, std::vector<std::uint8_t>(problem.owners.size(), 0)})) {
      ranking.needs_search = true;
      continue;
    }
    ++ranking.admissible;
    ranking.needs_search = ranking.needs_search || problem.candidates[c].device_copy;
    const MaterializationOutcome outcome = identity_outcome(problem, c);
    // An equal outcome does not displace the earlier one unless better_than itself says so, which
    // is why candidate_order is filled in before the comparison.
    if (!best || outcome.better_than(*best)) {
      best = outcome;
      ranking.best = c;
    }
  }
  return ranking;
}

// Prices an assessed target in two parts: the transfer and prefill work of its own cost input,
// then the value lost by the checkpoints of every base owner. Throws logic_error when the
// assessment contradicts the problem.
MaterializationOutcome materialization_outcome(const PressureProblem& problem, const PressureAssessment& a,
                                               OutcomeScratch* scratch) {
  const ContextCostModel& model = *problem.cost_model;
  MaterializationOutcome o = identity_outcome(problem, a.candidate_index);
  const CostBreakdown b = model.cost_breakdown(a.cost_input);
  o.materialization_cost_ns = b.total_cost;
  o.critical_cost_ns = b.critical_cost;
  o.transfer_operations = b.transfer_operations;
  o.transfer_bytes = b.transfer_bytes;
  o.prefill_tokens = a.cost_input.prefill.tokens;
  o.vision_patches = a.cost_input.prefill.vision_patches;
  o.target_ordinal = a.target.ordinal;
  o.dropped_checkpoints = a.total_dropped_checkpoints;
  for (const OwnerActionSummary& s : a.actions) {
    // Summaries must name the base owner, even when the action taken is one of its variants. The
    // range test comes first so that the lookup stays in bounds.
    if (s.owner_id >= problem.owners.size() || problem.owners[s.owner_id].variant_of)
      throw std::logic_error("pressure target references an unknown logical owner");
    if (s.evicts_whole_owner != 0) ++o.evicted_owners;
  }
  // Compares each entry with those before it. impact_of returns the first match, so a second entry
  // for the same checkpoint would otherwise be ignored without notice, and an entry with no
  // alternatives would leave nothing to price.
  for (std::size_t i = 0; i < a.recovery_work.size(); ++i) {
    const RecoveryWorkEntry& x = a.recovery_work[i];
    for (std::size_t j = 0; j < i; ++j) {
      const RecoveryWorkEntry& y = a.recovery_work[j];
      if (x.owner_id == y.owner_id && x.key == y.key)
        throw std::logic_error("pressure recovery impact is duplicated");
    }
    if (x.count == 0) throw std::logic_error("pressure recovery impact has no supported recipe");
  }
  // Null means the assessment recorded no change for this checkpoint, which then keeps its current
  // cost.
  const auto impact_of = [&](std::uint32_t u, const models::qwen3_5::CheckpointKey& key) -> const RecoveryWorkEntry* {
    for (const RecoveryWorkEntry& e : a.recovery_work)
      if (e.owner_id == u && e.key == key) return &e;
    return nullptr;
  };
  OutcomeScratch own;
  // A caller's scratch lets repeated calls reuse the lists' storage. It may still hold the
  // previous target's rows, hence the clears below.
  OutcomeScratch& lists = scratch != nullptr ? *scratch : own;
  std::vector<PortfolioPolicy>& policies = lists.policies;
  std::vector<PortfolioCheckpoint>& checkpoints = lists.checkpoints;
  policies.clear();
  checkpoints.clear();
  bool dearer = false;
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    const PressureOwner& owner = problem.owners[u];
    // Variants are other actions on an owner already in the list; pushing them would count its
    // checkpoints more than once.
    if (owner.variant_of) continue;
    policies.push_back({u, retention_weight(owner.retention_kind), owner.impact_mark});
    for (const OwnerCheckpoint& c : owner.checkpoints) {
      std::uint64_t after = c.current_cost;
      if (const RecoveryWorkEntry* e = impact_of(u, c.key))
        after = model.cheapest_recovery_cost(a.alternatives_of(*e));
      // Impact is recorded just for checkpoints that became dearer. Going from 100 to 250 with
      // use_count 4 adds 4 to the sum, while going from 100 to 80 adds nothing, though the new
      // cost still enters the portfolio.
      if (after > c.current_cost) {
        dearer = true;
        o.impact_value_sum = saturating_add(o.impact_value_sum, c.use_count);
        o.impact_peak = std::max(o.impact_peak, c.last_use);
      }
      checkpoints.push_back({u, c.demand_mask, c.value, c.current_cost, after});
    }
  }
  const PortfolioTotals totals = value_portfolio(policies, checkpoints, lists.rows);
  // Saturated totals make the loss unbounded when some checkpoint became dearer. If none did, the
  // loss is still taken from the totals.
  o.portfolio_loss_ns = totals.saturated != 0 && dearer ? kUnboundedCost : portfolio_loss(totals);
  o.total_cost_ns = saturating_add(o.materialization_cost_ns, o.portfolio_loss_ns);
  o.critical_cost_ns = saturating_add(o.critical_cost_ns, o.portfolio_loss_ns);
  return o;
}

namespace {

// Builds a search outcome from the session's guidance instead of a full assessment. Both
// pressure_outcome overloads end here and differ in how they decide `destination`.
PressureOutcome guided_outcome(const PressureProblem& problem, std::uint32_t candidate_order, std::uint32_t ordinal,
                               const GuidanceEvaluation& guidance, bool destination, OutcomeScratch* scratch) {
  const ContextCostModel& model = *problem.cost_model;
  const PressureCandidate& candidate = problem.candidates.at(candidate_order);
  const CostBreakdown b = model.cost_breakdown(guidance.cost_input);
  PressureOutcome o;
  o.materialization_cost_ns = b.total_cost;
  o.transfer_operations = b.transfer_operations;
  o.transfer_bytes = b.transfer_bytes;
  o.prefill_tokens = guidance.cost_input.prefill.tokens;
  o.vision_patches = guidance.cost_input.prefill.vision_patches;
  o.cached_tokens = candidate.cached_tokens;
  o.session_match = candidate.session_match;
  o.candidate_order = candidate_order;
  o.target_ordinal = ordinal;
  o.action_count = guidance.total_actions;
  o.dropped_checkpoints = guidance.total_dropped_checkpoints;
  // Each acting owner's impact: its whole eviction or any action on it.
  const auto summary_of = [&](std::uint32_t u) -> const OwnerActionSummary* {
    for (const OwnerActionSummary& a : guidance.actions)
      if (a.owner_id == u) return &a;
    return nullptr;
  };
  for (const OwnerActionSummary& a : guidance.actions) {
    if (a.owner_id >= problem.owners.size() || problem.owners[a.owner_id].variant_of)
      throw std::logic_error("pressure guidance references an unknown logical owner");
    if (a.evicts_whole_owner != 0) ++o.evicted_owners;
    // A summary that records no action has no impact. The eviction count above is unaffected,
    // since a whole eviction never takes this exit.
    if (a.evicts_whole_owner == 0 && a.action_count == 0 && a.dropped_checkpoints == 0) continue;
    const PressureOwner& owner = problem.owners[a.owner_id];
    std::uint64_t value = 0;
    std::uint64_t peak = 0;
    // Impact here is per owner, by its most used and most recently used checkpoints: use counts 3
    // and 5 add 5, not 8. materialization_outcome instead adds up the checkpoints that became
    // dearer.
    for (const OwnerCheckpoint& k : owner.checkpoints) {
      value = std::max(value, k.use_count);
      peak = std::max(peak, k.last_use);
    }
    o.impact_value_sum = saturating_add(o.impact_value_sum, value);
    o.impact_peak = std::max(o.impact_peak, peak);
    o.impact_weight_sum = saturating_add(o.impact_weight_sum, retention_weight(owner.retention_kind));
    if (owner.impact_mark != 0) ++o.marked_owners;
  }
  // The checkpoints' worth after the actions, from the guidance's records:
  // a whole eviction or a drop leaves only the rebuild; a kept checkpoint
  // of an acting owner costs its restore work on top.
  OutcomeScratch own;
  OutcomeScratch& lists = scratch != nullptr ? *scratch : own;
  std::vector<PortfolioPolicy>& policies = lists.policies;
  std::vector<PortfolioCheckpoint>& checkpoints = lists.checkpoints;
  policies.clear();
  checkpoints.clear();
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    const PressureOwner& owner = problem.owners[u];
    if (owner.variant_of) continue;
    policies.push_back({u, retention_weight(owner.retention_kind), owner.impact_mark});
    const OwnerActionSummary* summary = summary_of(u);
    const RestoreWorkRecord* restore = nullptr;
    for (const RestoreWorkRecord& r : guidance.restore_work)
      if (r.owner_id == u) restore = &r;
    for (const OwnerCheckpoint& k : owner.checkpoints) {
      // A record with kept set does not count as a drop; the key has to match as well as the
      // owner, since keys are compared per owner.
      const bool dropped =
          std::any_of(guidance.dropped.begin(), guidance.dropped.end(), [&](const DroppedCheckpointRecord& d) {
            return d.owner_id == u && d.key == k.key && d.kept == 0;
          });
      // With current cost 10 and value 90, an untouched checkpoint stays at 10, a dropped one
      // costs 90, and one whose three transfers cost 2, 0 and 5 costs 17.
      std::uint64_t after = k.current_cost;
      if ((summary != nullptr && summary->evicts_whole_owner != 0) || dropped) {
        after = k.value;
      } else if (restore != nullptr) {
        for (std::uint8_t d = 0; d < 3; ++d) after = saturating_add(after, model.transfer_cost(d, restore->work[d]));
      }
      checkpoints.push_back({u, k.demand_mask, k.value, k.current_cost, after});
    }
  }
  const PortfolioTotals totals = value_portfolio(policies, checkpoints, lists.rows);
  o.total_cost_ns = saturating_add(b.total_cost, portfolio_loss(totals));
  // Saturated totals rule out feasibility, as their loss is no longer exact. A missing destination
  // does not clear this flag; it shows in the shortfall fields below.
  o.feasible = guidance.simple != 0 && totals.saturated == 0 ? 1 : 0;
  // Guidance comes from the planning session: what is still short, and how
  // many more single-owner steps it takes at least.
  o.short_classes = guidance.short_classes;
  o.steps = guidance.steps;
  o.normalized_shortfall = guidance.normalized_shortfall;
  o.inexact = guidance.inexact;
  o.destination_available = destination ? 1 : 0;
  // A missing slot counts as one more short class and needs at least one step: steps 0 becomes 1,
  // while 3 stays 3, since a step already counted may bring the slot.
  if (o.destination_available == 0) {
    o.short_classes = saturating_add_u32(o.short_classes, 1);
    o.normalized_shortfall = saturating_add(o.normalized_shortfall, kWholeClass);
    o.steps = std::max<std::uint32_t>(o.steps, 1);
  }
  return o;
}

}  // namespace

PressureOutcome pressure_outcome(const PressureProblem& problem, const Target& target, std::uint32_t ordinal,
                                 const GuidanceEvaluation& guidance, OutcomeScratch* scratch) {
  return guided_outcome(problem, target.candidate, ordinal, guidance, destination_available(problem, target),
                        scratch);
}

// The counterpart of destination_available for a list of actions. Only a whole eviction can bring
// a slot here, and an owner ID outside the problem is passed over rather than throwing.
bool destination_of(const PressureProblem& problem, std::uint32_t candidate,
                    std::span<const OwnerActionSummary> actions) {
  if (problem.candidates.at(candidate).has_destination) return true;
  return std::any_of(actions.begin(), actions.end(), [&](const OwnerActionSummary& a) {
    return a.evicts_whole_owner != 0 && a.owner_id < problem.owners.size() &&
           problem.owners[a.owner_id].supplies_destination;
  });
}

PressureOutcome pressure_outcome(const PressureProblem& problem, std::uint32_t candidate, std::uint32_t ordinal,
                                 const GuidanceEvaluation& guidance, OutcomeScratch* scratch) {
  return guided_outcome(problem, candidate, ordinal, guidance, destination_of(problem, candidate, guidance.actions),
                        scratch);
}

}  // namespace drelix::runtime::pressure_detail
