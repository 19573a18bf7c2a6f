#include "runtime/engine/pressure_inputs.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/pressure_owner_variants.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// `used` and `capacity`: the program's resources in use and its totals.
PressureCandidate candidate_of(const q::IdentityMaterializationAssessment& assessment, std::uint32_t id,
                               const q::ContextResources& used, const q::ContextResources& capacity) {
  const q::IdentityAssessmentRecord& r = *assessment.impl();
  PressureCandidate c;
  c.id = id;
  c.cost_input.t1 = r.transfer_summary.pressure;
  c.cost_input.t2 = r.transfer_summary.materialization;
  c.cost_input.t3 = r.transfer_summary.critical;
  c.cost_input.prefill = r.remaining_work;
  c.cached_tokens = r.resume_frontier;
  c.shortfall = r.shortfall;
  c.shortfall.host_kv_bytes = std::max(c.shortfall.host_kv_bytes, r.host_kv_shortfall);
  // What is left free beside it where it is not short.
  q::ContextResources needed = used;
  needed.lanes = saturating_add_u32(needed.lanes, r.requirements.net_demand.lanes);
  needed.state_images = saturating_add_u32(needed.state_images, r.requirements.net_demand.state_images);
  needed.main_kv_pages = saturating_add_u32(needed.main_kv_pages, r.requirements.net_demand.main_kv_pages);
  needed.backend_kv_pages =
      saturating_add_u32(needed.backend_kv_pages, r.requirements.net_demand.backend_kv_pages);
  needed.host_state_images =
      saturating_add_u32(needed.host_state_images, r.requirements.net_demand.host_state_images);
  needed.host_kv_bytes = saturating_add(needed.host_kv_bytes, r.requirements.net_demand.host_kv_bytes);
  c.headroom = q::resource_shortfall(capacity, needed);
  if (c.shortfall.host_kv_bytes != 0) c.headroom.host_kv_bytes = 0;
  // Blocked with nothing short: something else (a transaction, a pending
  // batch) must end first, and no eviction helps.
  c.blocked_otherwise = r.outcome.blocked != 0 && c.shortfall == q::ContextResources{};
  c.work_units = 1 + r.transfer_steps;
  return c;
}

// A shared prefix's one checkpoint is worth its rebuild by prefill, less
// what recovering it costs now; giving it up releases it whole.
PressureOwner shared_owner(const ResourceManager& resources, q::Program& program, const ContextCostModel& model,
                           const SharedOwnerView& view) {
  const SharedPublicationRecord& record = resources.shared_publication(view.slot);
  const q::SequenceStorage& storage = program.impl()->storage();
  PressureOwner owner;
  owner.released = storage.shared_owner_resources(storage.shared_prefix(view.handle.slot));
  owner.impact_mark = record.probation ? 1 : 0;
  OwnerCheckpoint checkpoint;
  const q::CheckpointKey& key = record.checkpoint.key;
  checkpoint.key = key;
  checkpoint.value = model.prefill_cost(record.checkpoint.rebuild_work);
  checkpoint.alternatives = program.shared_checkpoint_recovery_alternatives(
      view.handle, q::CheckpointSelector{key.kind, key.frontier, key.ordinal});
  checkpoint.current_cost = std::min(checkpoint.value, model.cheapest_recovery_cost(checkpoint.alternatives));
  checkpoint.use_count = record.use_count;
  checkpoint.last_use = record.last_use;
  owner.checkpoints.push_back(std::move(checkpoint));
  return owner;
}

}  // namespace

void add_pressure_owner(PressureInputs& in, q::Program& program, const ContextCostModel& model,
                        const CachedContinuationView& cached) {
  PressureOwner owner;
  owner.released = program.continuation_resources(cached.handle);
  owner.retention_kind = cached.retention;
  owner.supplies_destination = true;
  // Each checkpoint it can resume from (its endpoint, its rewrite
  // checkpoint and its long anchors) is worth rebuilding it by prefill, less
  // what recovering it costs now.
  std::vector<const q::CheckpointSummary*> listed;
  for (const std::optional<q::CheckpointSummary>* summary :
       {&cached.summary->endpoint, &cached.summary->rewrite}) {
    if (*summary) listed.push_back(&**summary);
  }
  for (const q::CheckpointSummary& anchor : cached.summary->long_anchors) listed.push_back(&anchor);
  for (const q::CheckpointSummary* summary : listed) {
    OwnerCheckpoint checkpoint;
    checkpoint.value = model.prefill_cost(summary->rebuild_work);
    const q::CheckpointKey& key = summary->key;
    checkpoint.key = key;
    checkpoint.alternatives = program.checkpoint_recovery_alternatives(
        cached.handle, q::CheckpointSelector{key.kind, key.frontier, key.ordinal});
    checkpoint.current_cost = std::min(checkpoint.value, model.cheapest_recovery_cost(checkpoint.alternatives));
    checkpoint.use_count = 1;
    checkpoint.last_use = cached.last_use;
    owner.checkpoints.push_back(checkpoint);
  }
  const auto whole = static_cast<std::uint32_t>(in.problem.owners.size());
  // Its KV may move to Host instead, or it may give up the Host copies of
  // pages it keeps on Device; its state images may move to Host, alone or
  // with its KV; or it may drop one of its checkpoints and keep the other.
  const q::KvHostMoveSize move = program.continuation_kv_move_size(cached.handle);
  const q::ContinuationPressureOptions options = program.continuation_pressure_options(cached.handle);
  struct Lesser {
    PressureOwner owner;
    std::uint8_t disposition = 0;
    std::vector<std::uint8_t> state_actions;
    std::vector<q::CheckpointKey> drops;
  };
  std::vector<Lesser> lesser;
  const std::optional<PressureOwner> kv = moved_kv_variant(owner, whole, move, model);
  if (kv) lesser.push_back({*kv, kDispositionMove, {}, {}});
  if (std::optional<PressureOwner> v = host_copy_release_variant(owner, whole, move))
    lesser.push_back({std::move(*v), kDispositionHostCopies, {}, {}});
  std::vector<q::CheckpointKey> keys;  // of owner.checkpoints, in order
  for (const q::CheckpointSummary* summary : listed) keys.push_back(summary->key);
  // The checkpoints a state move makes dearer: the endpoint's and the
  // rewrite checkpoint's images move, long anchors stay.
  std::vector<std::uint8_t> moved(keys.size(), 0);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].kind == 4) continue;
    const std::uint8_t image = keys[k].kind == 0 ? 2 : 5;
    moved[k] = std::find(options.state_moves.begin(), options.state_moves.end(), image) !=
               options.state_moves.end();
  }
  if (std::optional<PressureOwner> states = state_move_variant(owner, whole, options, moved, model)) {
    if (kv) {
      lesser.push_back(
          {combined_move_variant(owner, whole, *kv, *states), kDispositionMove, options.state_moves, {}});
    }
    lesser.push_back({std::move(*states), kDispositionKeepKv, options.state_moves, {}});
  }
  for (const q::ContinuationPressureOptions::Drop& drop : options.drops) {
    const auto at = std::find(keys.begin(), keys.end(), drop.key);
    if (at == keys.end()) continue;
    const PressureOwner dropped =
        checkpoint_drop_variant(owner, whole, drop.freed, static_cast<std::size_t>(at - keys.begin()));
    lesser.push_back({dropped, kDispositionKeepKv, {}, {drop.key}});
    // The drop together with a move of what it keeps: its KV pages below
    // the ones it releases, the images of the checkpoints it leaves, or both.
    const std::optional<PressureOwner> kept_kv = moved_kv_variant(owner, whole, drop.kept_move, model);
    if (kept_kv) lesser.push_back({compose_owner_variants(dropped, *kept_kv), kDispositionMove, {}, {drop.key}});
    q::ContinuationPressureOptions kept_states;
    kept_states.state_moves = drop.state_moves;
    kept_states.state_effect = drop.state_effect;
    kept_states.state_restore_bytes = options.state_restore_bytes;
    std::vector<std::uint8_t> kept_moved(keys.size(), 0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::uint8_t image = keys[k].kind == 0 ? 2 : 5;
      kept_moved[k] = keys[k].kind != 4 &&
                      std::find(drop.state_moves.begin(), drop.state_moves.end(), image) != drop.state_moves.end();
    }
    const std::optional<PressureOwner> states = state_move_variant(owner, whole, kept_states, kept_moved, model);
    if (!states) continue;
    lesser.push_back({compose_owner_variants(dropped, *states), kDispositionKeepKv, drop.state_moves, {drop.key}});
    if (kept_kv) {
      lesser.push_back({compose_owner_variants(dropped, combined_move_variant(owner, whole, *kept_kv, *states)),
                        kDispositionMove, drop.state_moves, {drop.key}});
    }
  }
  in.problem.owners.push_back(std::move(owner));
  in.owner_cells.push_back(cached.cell);
  in.owner_dispositions.push_back(kDispositionRelease);
  in.owner_state_actions.emplace_back();
  in.owner_drops.emplace_back();
  for (Lesser& l : lesser) {
    in.problem.owners.push_back(std::move(l.owner));
    in.owner_cells.push_back(cached.cell);
    in.owner_dispositions.push_back(l.disposition);
    in.owner_state_actions.push_back(std::move(l.state_actions));
    in.owner_drops.push_back(std::move(l.drops));
  }
}

void add_pressure_owners(PressureInputs& in, const ResourceManager& resources, q::Program& program,
                         const ContextCostModel& model, std::span<const CachedContinuationView> cached,
                         std::span<const SharedOwnerView> shared) {
  for (const CachedContinuationView& c : cached) {
    // The source of an active lane's fork is no pressure owner.
    if (c.summary == nullptr || !resources.is_live_retained(resources.private_owner_key(c.cell)) ||
        resources.is_retained_source(c.cell)) {
      continue;
    }
    if (!c.summary->endpoint && !c.summary->rewrite) continue;
    add_pressure_owner(in, program, model, c);
  }
  in.shared_first = static_cast<std::uint32_t>(in.problem.owners.size());
  const q::SequenceStorage& storage = program.impl()->storage();
  for (const SharedOwnerView& s : shared) {
    // A publication a lane reads, or a transaction or request holds, stays.
    if (!resources.is_shared_pressure_owner(resources.shared_owner_key(s.slot)) ||
        !storage.is_live_shared_prefix(s.handle) || storage.shared_prefix(s.handle.slot).pin_count != 0)
      continue;
    in.problem.owners.push_back(shared_owner(resources, program, model, s));
    in.owner_cells.push_back(s.slot);
    in.owner_dispositions.push_back(kDispositionRelease);
    in.owner_state_actions.emplace_back();
    in.owner_drops.emplace_back();
  }
}

PressureInputs materialization_pressure_inputs(const ResourceManager& resources, q::Program& program,
                                               const ContextCostModel& model,
                                               std::span<const CachedContinuationView> cached,
                                               const q::IdentityMaterializationAssessment& root,
                                               std::span<const BlockedCandidateView> blocked,
                                               std::span<const SharedOwnerView> shared) {
  PressureInputs in;
  add_pressure_owners(in, resources, program, model, cached, shared);
  const q::ContextResources used = program.impl()->storage().resource_usage();
  const q::ContextResources capacity = program.capacity_totals();
  in.problem.capacity = capacity;
  in.problem.candidates.push_back(candidate_of(root, 0, used, capacity));
  in.problem.candidates.back().has_destination = resources.free_publication_cell().has_value();
  for (std::uint32_t k = 0; k < blocked.size(); ++k) {
    // The whole owner comes first among a cell's entries.
    const auto private_end = in.owner_cells.begin() + in.shared_first;
    const auto first = blocked[k].shared ? private_end : in.owner_cells.begin();
    const auto last = blocked[k].shared ? in.owner_cells.end() : private_end;
    const auto source = std::find(first, last, blocked[k].cell);
    if (source == last && !blocked[k].shared) continue;
    PressureCandidate c = candidate_of(*blocked[k].assessment, k + 1, used, capacity);
    // A take-over publishes in its source's cell, a fork in a cell of its
    // own; either way the source is never its own victim.
    const bool forks = blocked[k].keeps_source || blocked[k].shared;
    c.has_destination = !forks || resources.free_publication_cell().has_value();
    if (source != last) c.source_owner = static_cast<std::uint32_t>(source - in.owner_cells.begin());
    in.problem.candidates.push_back(c);
    in.candidate_blocked.push_back(k);
  }
  return in;
}

PressureInputs capture_pressure_inputs(const ResourceManager& resources, q::Program& program,
                                      const ContextCostModel& model, std::span<const CachedContinuationView> cached,
                                      std::span<const SharedOwnerView> shared,
                                      const q::ContextResources& requirement) {
  PressureInputs in;
  add_pressure_owners(in, resources, program, model, cached, shared);
  const q::SequenceStorage& storage = program.impl()->storage();
  in.problem.capacity = program.capacity_totals();
  PressureCandidate capture;
  capture.shortfall = storage.resource_deficit(requirement);
  // What stays free beside the capture where it is not short, which the
  // actions' own needs (Host copies) may take first.
  capture.headroom = q::resource_shortfall(in.problem.capacity,
                                           q::add_context_resources(storage.resource_usage(), requirement));
  in.problem.candidates.push_back(capture);
  return in;
}

std::vector<std::uint32_t> chosen_shared_victims(const PressurePlan& plan, const PressureInputs& inputs) {
  std::vector<std::uint32_t> slots;
  for (const std::uint32_t v : plan.victims) {
    if (!inputs.is_shared(v)) continue;
    const std::uint32_t slot = inputs.owner_cells.at(v);
    if (std::find(slots.begin(), slots.end(), slot) != slots.end())
      throw std::logic_error("pressure plan acts twice on one owner");
    const q::CheckpointKey& key = inputs.problem.owners.at(v).checkpoints.at(0).key;
    std::uint32_t named = 0;
    bool dropped = false;
    for (const CheckpointVerdict& verdict : plan.checkpoint_verdicts) {
      if (verdict.owner != v) continue;
      if (!(verdict.key == key) || named++ != 0)
        throw std::logic_error("selected checkpoint outcome is unknown or duplicated");
      dropped = verdict.kept == 0;
    }
    if (named != 1 || !dropped) throw std::logic_error("selected checkpoint outcome is incomplete");
    slots.push_back(slot);
  }
  return slots;
}

}  // namespace drelix::runtime
