#include "models/qwen3_5/program/planning/pressure_inputs.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "models/qwen3_5/program/planning/pressure_owner_variants.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// A shared prefix's one checkpoint is worth its rebuild by prefill, less
// what recovering it costs now; giving it up releases it whole.
PressureOwner shared_owner(const ResourceManager& resources, q::Program& program, const ContextCostModel& model,
                           const SharedOwnerView& view, const PrefixDemand& demand) {
  const SharedPublicationRecord& record = resources.shared_publication(view.slot);
  const q::SequenceStorage& storage = program.impl()->storage();
  PressureOwner owner;
  owner.owner_key = kWholeSharedOwnerKey;
  owner.released = storage.shared_owner_resources(storage.shared_prefix(view.handle.slot));
  owner.impact_mark = record.probation ? 1 : 0;
  const q::CheckpointKey& key = record.checkpoint.key;
  owner.checkpoints.push_back(
      shared_checkpoint_policy(model, record, demand,
                               program.shared_checkpoint_recovery_alternatives(
                                   view.handle, q::CheckpointSelector{key.kind, key.frontier, key.ordinal})));
  return owner;
}

// One checkpoint of a retained continuation, with what its observation row
// says of its use and the recent admissions that asked for its prefix.
OwnerCheckpoint catalog_checkpoint_policy(q::Program& program, const ContextCostModel& model,
                                          const CachedContinuationView& cached, const q::CheckpointSummary& summary,
                                          const PrefixDemand& demand) {
  const q::CheckpointKey& key = summary.key;
  return private_checkpoint_policy(
      model, cached.observations, summary, demand,
      program.checkpoint_recovery_alternatives(cached.handle,
                                               q::CheckpointSelector{key.kind, key.frontier, key.ordinal}));
}

// A lesser action of a shared prefix, as an owner entry, with the Main and
// Backend KV actions its transaction takes.
struct SharedLesser {
  PressureOwner owner;
  std::uint8_t disposition = 0;
  std::vector<std::uint8_t> state_actions;
  std::vector<q::PressureKvAction> kv;
  std::vector<q::PressureKvAction> backend_kv;
};

// The lesser actions of a shared prefix `s` (`whole` at index `whole_id`):
// its KV moved to Host and the Host copies of pages it keeps on Device
// released, each sized by the goals (`sizes`) and whole; its checkpoint
// image moved to Host (7: its Device copy given up, 8: moved; 8 also with
// each KV move) or its Host copy released (9). Each adds its restore to the
// checkpoint's ways back; equal actions are listed once.
std::vector<SharedLesser> shared_lesser_variants(const PressureOwner& whole, std::uint32_t whole_id,
                                                 const q::SequenceStorage& storage, const q::SharedPrefix& s,
                                                 GoalSizes sizes, const ContextCostModel& model) {
  const q::SharedPressureOptions options = q::shared_pressure_options(storage, s);
  std::vector<SharedLesser> out;
  const auto same = [](const std::vector<q::PressureKvAction>& a, const std::vector<q::PressureKvAction>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return x.first_page == y.first_page && x.page_count == y.page_count && x.kind == y.kind;
    });
  };
  const auto listed = [&](std::uint8_t disposition, const q::PressureVictimKvActions& kv) {
    return std::any_of(out.begin(), out.end(), [&](const SharedLesser& l) {
      return l.disposition == disposition && same(l.kv, kv.actions) && same(l.backend_kv, kv.backend_actions);
    });
  };
  const auto add_kv = [&](std::uint8_t disposition, std::span<const std::uint32_t> limits) {
    for (const std::uint32_t n : limits) {
      std::optional<q::PressureVictimKvActions> kv = q::shared_victim_kv(storage, s, disposition, n);
      if (!kv || listed(disposition, *kv)) continue;
      std::optional<PressureOwner> v = disposition == kDispositionMove
                                           ? moved_kv_variant(whole, whole_id, kv->size, model)
                                           : host_copy_release_variant(whole, whole_id, kv->size);
      if (!v) continue;
      v->kv_pages = kv_row_pages(kv->actions, kv->backend_actions);
      out.push_back({std::move(*v), disposition, {}, std::move(kv->actions), std::move(kv->backend_actions)});
    }
  };
  for (std::vector<std::uint32_t>* list : {&sizes.move, &sizes.release}) {
    if (std::find(list->begin(), list->end(), UINT32_MAX) == list->end()) list->push_back(UINT32_MAX);
  }
  add_kv(kDispositionMove, sizes.move);
  const std::size_t moves = out.size();
  add_kv(kDispositionHostCopies, sizes.release);
  const std::uint8_t moved = 1;
  for (const q::SharedPressureOptions::StateAction& action : options.state_actions) {
    q::ContinuationPressureOptions one;
    one.state_moves = {action.kind};
    one.state_effect = action.effect;
    one.state_restore_bytes = options.state_restore_bytes;
    const std::uint8_t dearer = action.kind == 9 ? 0 : moved;
    std::optional<PressureOwner> states = state_move_variant(whole, whole_id, one, std::span(&dearer, 1), model);
    if (!states) continue;
    if (action.kind != 8) states->copies = {};  // nothing is copied to Host
    if (action.kind == 9) states->restore = {};
    if (action.kind == 8) {
      for (std::size_t k = 0; k < moves; ++k) {
        SharedLesser both{combined_move_variant(whole, whole_id, out[k].owner, *states), kDispositionMove,
                          {action.kind}, out[k].kv, out[k].backend_kv};
        both.owner.kv_pages = out[k].owner.kv_pages;
        out.push_back(std::move(both));
      }
    }
    out.push_back({std::move(*states), kDispositionKeepKv, {action.kind}, {}, {}});
  }
  return out;
}

}  // namespace

void add_pressure_owner(PressureInputs& in, q::Program& program, const ContextCostModel& model,
                        const CachedContinuationView& cached, std::span<const q::ContextResources> needs,
                        const PrefixDemand& demand) {
  PressureOwner owner;
  owner.owner_key = kWholePrivateOwnerKey;
  owner.released = program.impl()->continuation_resources(cached.handle);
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
  for (const q::CheckpointSummary* summary : listed)
    owner.checkpoints.push_back(catalog_checkpoint_policy(program, model, cached, *summary, demand));
  const auto whole = static_cast<std::uint32_t>(in.problem.owners.size());
  // Its lesser actions, each offered once an action it extends is chosen:
  // its KV moved to Host, the Host copies of pages it keeps on Device
  // released, its state images moved, alone or with its KV; its checkpoints
  // dropped, alone or with a move of what they keep.
  PrivateOwnerCollection lesser = collect_pressure_owner_targets(program, model, cached, owner, whole, needs);
  const auto entry_of = [&](std::uint32_t position) { return whole + 1 + position; };
  for (const std::uint32_t position : lesser.initial) owner.successors.push_back(entry_of(position));
  for (PrivateOwnerOption& l : lesser.options) {
    l.owner.owner_key = l.owner_key;
    if (l.disposition == kDispositionMove || l.disposition == kDispositionHostCopies) l.owner.kv_pages = l.kv_pages;
    l.owner.successors.clear();
    for (const std::uint32_t position : l.successors) l.owner.successors.push_back(entry_of(position));
  }
  in.problem.lists_successors = true;
  in.problem.owners.push_back(std::move(owner));
  in.owner_cells.push_back(cached.cell);
  in.owner_dispositions.push_back(kDispositionRelease);
  in.owner_state_actions.emplace_back();
  in.owner_drops.emplace_back();
  for (PrivateOwnerOption& l : lesser.options) {
    in.problem.owners.push_back(std::move(l.owner));
    in.owner_cells.push_back(cached.cell);
    in.owner_dispositions.push_back(l.disposition);
    in.owner_state_actions.push_back(std::move(l.state_actions));
    in.owner_drops.push_back(std::move(l.drops));
  }
}

void add_shared_pressure_owner(PressureInputs& in, const ResourceManager& resources, q::Program& program,
                               const ContextCostModel& model, const SharedOwnerView& view,
                               std::span<const q::ContextResources> needs, const PrefixDemand& demand) {
  const q::SequenceStorage& storage = program.impl()->storage();
  PressureOwner owner = shared_owner(resources, program, model, view, demand);
  const auto whole = static_cast<std::uint32_t>(in.problem.owners.size());
  std::vector<SharedLesser> variants =
      shared_lesser_variants(owner, whole, storage, storage.shared_prefix(view.handle.slot),
                             goal_sizes(needs, host_page_bytes(storage), true), model);
  // Each lesser action is one step from no action; none extends another.
  // Its key folds its StateImage action and the Main and Backend KV actions
  // its transaction takes.
  for (SharedLesser& l : variants) l.owner.owner_key = goal_option_key(true, l.state_actions, l.kv, l.backend_kv);
  for (std::uint32_t k = 0; k < variants.size(); ++k) owner.successors.push_back(whole + 1 + k);
  for (SharedLesser& l : variants) l.owner.successors.clear();
  in.problem.owners.push_back(std::move(owner));
  in.owner_cells.push_back(view.slot);
  in.owner_dispositions.push_back(kDispositionRelease);
  in.owner_state_actions.emplace_back();
  in.owner_drops.emplace_back();
  for (SharedLesser& l : variants) {
    in.problem.owners.push_back(std::move(l.owner));
    in.owner_cells.push_back(view.slot);
    in.owner_dispositions.push_back(l.disposition);
    in.owner_state_actions.push_back(std::move(l.state_actions));
    in.owner_drops.emplace_back();
  }
}

void add_pressure_owners(PressureInputs& in, const ResourceManager& resources, q::Program& program,
                         const ContextCostModel& model, std::span<const CachedContinuationView> cached,
                         std::span<const SharedOwnerView> shared, std::span<const q::ContextResources> needs,
                         const PrefixDemand& demand) {
  for (const CachedContinuationView& c : cached) {
    // The source of an active lane's fork is no pressure owner.
    if (c.summary == nullptr || !resources.is_live_retained(resources.private_owner_key(c.cell)) ||
        resources.is_retained_source(c.cell)) {
      continue;
    }
    add_pressure_owner(in, program, model, c, needs, demand);
  }
  in.shared_first = static_cast<std::uint32_t>(in.problem.owners.size());
  const q::SequenceStorage& storage = program.impl()->storage();
  for (const SharedOwnerView& s : shared) {
    // A publication a lane reads, or a transaction or request holds, stays.
    if (!resources.is_shared_pressure_owner(resources.shared_owner_key(s.slot)) ||
        !storage.is_live_shared_prefix(s.handle) || storage.shared_prefix(s.handle.slot).pin_count != 0)
      continue;
    add_shared_pressure_owner(in, resources, program, model, s, needs, demand);
  }
}

PressureInputs capture_pressure_inputs(const ResourceManager& resources, q::Program& program,
                                      const ContextCostModel& model, std::span<const CachedContinuationView> cached,
                                      std::span<const SharedOwnerView> shared,
                                      const q::ContextResources& requirement, const PrefixDemand& demand) {
  PressureInputs in;
  const q::SequenceStorage& storage = program.impl()->storage();
  PressureCandidate capture;
  capture.shortfall = storage.resource_deficit(requirement);
  add_pressure_owners(in, resources, program, model, cached, shared, std::span(&capture.shortfall, 1), demand);
  in.problem.capacity = program.impl()->capacity_totals();
  // What stays free beside the capture where it is not short, which the
  // actions' own needs (Host copies) may take first.
  capture.headroom = q::resource_shortfall(in.problem.capacity,
                                           q::add_context_resources(storage.resource_usage(), requirement));
  in.problem.candidates.push_back(capture);
  return in;
}

}  // namespace drelix::runtime
