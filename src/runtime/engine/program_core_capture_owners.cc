// The owner side of a shared capture's pressure planning: the same owners,
// actions and recovery records as an admission's pressure search
// (capture_pressure_inputs), with the capture as the one candidate, and the
// portfolio the capture planner values them by. A lesser action's effect
// on each checkpoint of its owner is the Program's recovery assessment of
// that action.
#include <algorithm>

#include "runtime/engine/program_core.h"
#include "runtime/planning/pressure/portfolio.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// What a lesser action `entry` leaves of each checkpoint of the owner it
// acts on: the Program's recovery of it when assessed, else its drop list,
// a kept checkpoint costing what the entry prices it at (a shared prefix's
// restore from the Host added).
CaptureActionEffect action_effect(const PressureInputs& in, std::uint32_t entry, const ContextCostModel& model) {
  const PressureOwner& variant = in.problem.owners[entry];
  const PressureOwner& owner = in.problem.owners[*variant.variant_of];
  CaptureActionEffect effect{entry, {}, {}};
  for (const OwnerCheckpoint& c : owner.checkpoints) {
    const auto r = std::find_if(variant.recovery.begin(), variant.recovery.end(),
                                [&](const CheckpointRecovery& k) { return k.key == c.key; });
    bool kept = std::find(variant.drops.begin(), variant.drops.end(), c.key) == variant.drops.end();
    std::uint64_t cost = c.current_cost;
    const auto priced = std::find_if(variant.checkpoints.begin(), variant.checkpoints.end(),
                                     [&](const OwnerCheckpoint& k) { return k.key == c.key; });
    if (priced != variant.checkpoints.end()) cost = std::min(c.value, std::max(cost, priced->value));
    if (r != variant.recovery.end()) {
      kept = r->survives != 0;
      cost = std::min(c.value, model.cheapest_recovery_cost(r->alternatives));
    }
    effect.cost_after.push_back(kept ? cost : c.value);
    effect.kept.push_back(kept ? 1 : 0);
  }
  return effect;
}

}  // namespace

ProgramCore::CaptureOwners ProgramCore::capture_owners(std::optional<std::uint32_t> replaced,
                                                       const q::ContextResources& requirement) {
  const PressureHistory& history = resources_.history();
  const ContextCostModel& model = resources_.cost_profile().model;
  constexpr std::size_t kMaxOwners = 30;
  // The owners an admission's search would take, at most kMaxOwners: the
  // retained continuations no lane reads, then the publications no lane
  // reads and nothing holds, but the one the capture replaces.
  std::vector<CachedContinuationView> cached;
  for (std::uint32_t cell = 0; cell < cached_.size() && cached.size() < kMaxOwners; ++cell) {
    if (!cached_[cell]) continue;
    const Cached& c = *cached_[cell];
    if (!resources_.is_live_retained(resources_.private_owner_key(cell)) || resources_.is_retained_source(cell))
      continue;
    const PrivateOwnerRecord& record = resources_.private_owner(cell);
    cached.push_back({cell, c.handle, &c.summary, record.observations, record.retention_kind});
  }
  std::vector<SharedOwnerView> shared;
  for (const std::uint32_t s : live_shared()) {
    if (cached.size() + shared.size() >= kMaxOwners) break;
    const q::SharedPrefixHandle handle = shared_handle(s);
    if (s == replaced || !resources_.is_shared_pressure_owner(resources_.shared_owner_key(s))) continue;
    shared.push_back({s, handle});
  }
  CaptureOwners out;
  out.entries =
      capture_pressure_inputs(resources_, program_, model, cached, shared, requirement, PrefixDemand{&history});
  const PressureInputs& in = out.entries;
  const auto entries = static_cast<std::uint32_t>(in.problem.owners.size());
  for (std::uint32_t u = 0; u < entries; ++u) {
    const PressureOwner& owner = in.problem.owners[u];
    if (owner.variant_of) {
      out.effects.push_back(action_effect(in, u, model));
      continue;
    }
    // The prefixes of its checkpoints, in the entry's checkpoint order.
    std::vector<decltype(q::CheckpointSummary::prefix)> prefixes;
    if (in.is_shared(u)) {
      out.policies.push_back({u, 0, owner.impact_mark});
      prefixes.push_back(resources_.shared_publication(in.owner_cells[u]).checkpoint.prefix);
    } else {
      out.policies.push_back({u, retention_weight(owner.retention_kind), 0});
      const q::ContinuationSummary& summary = cached_.at(in.owner_cells[u])->summary;
      if (summary.endpoint) prefixes.push_back(summary.endpoint->prefix);
      if (summary.rewrite) prefixes.push_back(summary.rewrite->prefix);
      for (const q::CheckpointSummary& anchor : summary.long_anchors) prefixes.push_back(anchor.prefix);
    }
    for (std::size_t k = 0; k < owner.checkpoints.size(); ++k) {
      const OwnerCheckpoint& c = owner.checkpoints[k];
      const std::uint32_t mask = k < prefixes.size() ? history.outcome_group_mask(prefixes[k]) : 0;
      out.checkpoints.push_back({u, mask, c.value, c.current_cost, c.current_cost});
      out.keys.push_back(c.key);
    }
  }
  if (replaced) {
    // In the portfolio, never a victim of its own: the capture takes its place.
    const SharedPublicationRecord& s = resources_.shared_publication(*replaced);
    const q::CheckpointKey& key = s.checkpoint.key;
    const std::uint64_t value = model.prefill_cost(s.checkpoint.rebuild_work);
    const std::uint64_t current = std::min(
        value, model.cheapest_recovery_cost(program_.shared_checkpoint_recovery_alternatives(
                   shared_handle(*replaced), q::CheckpointSelector{key.kind, key.frontier, key.ordinal})));
    out.replaced_id = entries;
    out.policies.push_back({entries, 0, static_cast<std::uint8_t>(s.probation ? 1 : 0)});
    out.checkpoints.push_back({entries, history.outcome_group_mask(s.checkpoint.prefix), value, current, current});
    out.keys.push_back(key);
  }
  return out;
}

}  // namespace drelix::runtime
