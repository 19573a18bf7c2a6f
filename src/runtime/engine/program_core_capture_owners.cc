// The owner side of a shared capture's pressure planning: the cached
// continuations and shared prefixes that may give way to the capture, with
// every action each offers (as for an admission's pressure: a continuation
// released whole, or keeping its slot while its KV moves to Host, its Host
// copies go, its state images move or a checkpoint drops), their transfers
// and what they do to the owners' checkpoints.
#include <algorithm>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/program_core.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

q::CheckpointSelector selector_of(const q::CheckpointKey& key) {
  return q::CheckpointSelector{key.kind, key.frontier, key.ordinal};
}

// A lesser owner entry as a session option: what it gives back and needs,
// its page and image actions, its drops and the Device-to-Host copies it
// issues.
PressureOwnerTarget lesser_option(const PressureInputs& in, std::uint32_t entry,
                                  const q::ContinuationPressureOptions& options) {
  const PressureOwner& owner = in.problem.owners[entry];
  const std::uint8_t disposition = in.owner_dispositions[entry];
  PressureOwnerTarget t;
  t.released = owner.released;
  t.required = owner.required;
  t.action = entry;
  t.main_kv_actions = disposition == kDispositionMove || disposition == kDispositionHostCopies ? 1 : 0;
  t.state_actions = in.owner_state_actions[entry].empty() ? 0 : 1;
  t.dropped_checkpoints = static_cast<std::uint32_t>(in.owner_drops[entry].size());
  q::TransferWork& d2h = t.transfers[0];
  if (disposition == kDispositionMove && owner.required.host_kv_bytes != 0)
    d2h = {owner.required.host_kv_bytes, 1};
  if (t.state_actions != 0 && options.state_restore_bytes != 0) {
    d2h.bytes = saturating_add(d2h.bytes, options.state_restore_bytes);
    d2h.operations = saturating_add_u32(d2h.operations, 1);
  }
  return t;
}

}  // namespace

ProgramCore::CaptureOwners ProgramCore::capture_owners(std::optional<std::uint32_t> replaced) {
  const q::SequenceStorage& storage = program_.impl()->storage();
  const PressureHistory& history = resources_.history();
  const ContextCostModel& model = resources_.cost_profile().model;
  constexpr std::size_t kMaxOwners = 30;
  CaptureOwners out;
  const auto add_checkpoint = [&](const q::CheckpointSummary& c, std::uint64_t current_cost) {
    const auto owner = static_cast<std::uint32_t>(out.policies.size() - 1);
    out.checkpoints.push_back(
        {owner, history.outcome_group_mask(c.prefix), model.prefill_cost(c.rebuild_work), current_cost, current_cost});
    out.keys.push_back(c.key);
  };
  const auto add_shared = [&](std::uint32_t slot) {
    const SharedPublicationRecord& s = resources_.shared_publication(slot);
    out.policies.push_back(
        {static_cast<std::uint32_t>(out.policies.size()), 0, static_cast<std::uint8_t>(s.probation)});
    add_checkpoint(s.checkpoint, model.cheapest_recovery_cost(program_.shared_checkpoint_recovery_alternatives(
                                     shared_handle(slot), selector_of(s.checkpoint.key))));
  };
  for (std::uint32_t cell = 0; cell < cached_.size() && out.policies.size() < kMaxOwners; ++cell) {
    const OwnerKey key = resources_.private_owner_key(cell);
    if (!cached_[cell] || !resources_.is_live_retained(key) || resources_.is_retained_source(cell)) continue;
    const Cached& cached = *cached_[cell];
    out.policies.push_back(
        {static_cast<std::uint32_t>(out.policies.size()), retention_weight(cached.retention), 0});
    const std::size_t first_checkpoint = out.checkpoints.size();
    const auto add = [&](const q::CheckpointSummary& c) {
      add_checkpoint(c, model.cheapest_recovery_cost(
                            program_.checkpoint_recovery_alternatives(cached.handle, selector_of(c.key))));
    };
    if (cached.summary.endpoint) add(*cached.summary.endpoint);
    if (cached.summary.rewrite) add(*cached.summary.rewrite);
    for (const q::CheckpointSummary& anchor : cached.summary.long_anchors) add(anchor);
    const std::size_t held = out.checkpoints.size() - first_checkpoint;

    const auto first = static_cast<std::uint32_t>(out.entries.problem.owners.size());
    add_pressure_owner(out.entries, program_, model, {cell, cached.handle, &cached.summary, cached.last_use,
                                                      cached.retention});
    const q::ContinuationPressureOptions options = program_.continuation_pressure_options(cached.handle);
    CaptureOwnerOptions o;
    o.whole.released = out.entries.problem.owners[first].released;
    o.whole.dropped_checkpoints = static_cast<std::uint32_t>(held);
    o.whole.evicts_whole_owner = 1;
    o.whole.action = first;
    for (auto e = first + 1; e < out.entries.problem.owners.size(); ++e) {
      o.lesser.push_back(lesser_option(out.entries, e, options));
      // The variant values the endpoint and rewrite checkpoints at what
      // recovering them costs afterwards; the long anchors stay as they are.
      const PressureOwner& variant = out.entries.problem.owners[e];
      CaptureActionEffect effect{e, {}, {}};
      for (std::size_t k = 0; k < held; ++k) {
        const PortfolioCheckpoint& c = out.checkpoints[first_checkpoint + k];
        effect.cost_after.push_back(k < variant.checkpoints.size() ? variant.checkpoints[k].value : c.current_cost);
        const std::vector<q::CheckpointKey>& drops = out.entries.owner_drops[e];
        effect.kept.push_back(
            std::find(drops.begin(), drops.end(), out.keys[first_checkpoint + k]) == drops.end() ? 1 : 0);
      }
      out.effects.push_back(std::move(effect));
    }
    out.options.push_back(std::move(o));
    out.cells.push_back(cell);
  }
  const auto shared_base = static_cast<std::uint32_t>(out.entries.problem.owners.size());
  for (const std::uint32_t s : live_shared()) {
    if (out.policies.size() >= kMaxOwners) break;
    // A publication a lane reads, or a transaction or request holds, stays.
    const q::SharedPrefixHandle handle = shared_handle(s);
    if (s == replaced || !resources_.is_shared_pressure_owner(resources_.shared_owner_key(s)) ||
        storage.shared_prefix(handle.slot).pin_count != 0)
      continue;
    add_shared(s);
    CaptureOwnerOptions o;
    o.whole.released = storage.shared_owner_resources(storage.shared_prefix(handle.slot));
    o.whole.dropped_checkpoints = 1;
    o.whole.evicts_whole_owner = 1;
    o.whole.action = shared_base + static_cast<std::uint32_t>(out.shared.size());
    out.options.push_back(std::move(o));
    out.shared.push_back(s);
  }
  out.candidates = static_cast<std::uint32_t>(out.options.size());
  if (replaced) add_shared(*replaced);  // in the portfolio, never a victim of its own
  return out;
}

}  // namespace drelix::runtime
