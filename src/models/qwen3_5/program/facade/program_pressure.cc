/*
 * Answers what retained private continuations and shared prefixes hold, what they could give up
 * under memory pressure, and whether a proposed set of actions recovers enough for an admission.
 * Handles are checked against this program and the storage before their slots are read; the
 * resource queries throw on a stale handle, while the option and assessment calls return an empty
 * or false result. A victim's disposition, drops and page counts are turned into a recovery target
 * by one helper, shared by the KV sizing and the assessment, so both work from the same actions.
 * The assessments also depend on the program's epoch and on a page scratch kept between calls.
 */
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/planning/combined_pressure_selection.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"
#include "models/qwen3_5/program/transactions/program_rounds.h"

namespace drelix::models::qwen3_5 {

// Throws unless the handle belongs to this program, is live and its slot is in the retained state.
// Liveness is tested first, so the slot's header is not read through a stale handle.
ContextResources ProgramImpl::continuation_resources(const PrivateContinuationHandle& handle) const {
  const SequenceStorage& storage = *storage_;
  if (handle.program != owner_ || !storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained) {
    throw std::invalid_argument("private continuation handle is stale");
  }
  return storage.sequence_owner_resources(storage.continuation(handle.slot));
}

// Asks storage about all owners in one call rather than adding up separate answers, so pages held
// by several of them can be judged together. One stale handle in any of the three lists throws and
// no total is returned.
ContextResources ProgramImpl::joint_owner_release(std::span<const PrivateContinuationHandle> owners,
                                                  std::span<const SharedPrefixHandle> shared_owners,
                                                  std::span<const PressureVictim> dropping) const {
  const SequenceStorage& storage = *storage_;
  std::vector<std::uint32_t> private_slots;
  std::vector<std::uint32_t> shared_slots;
  for (const PrivateContinuationHandle& h : owners) {
    if (h.program != owner_ || !storage.is_live_private_continuation(h) ||
        storage.private_header(h.slot).state != SlotState::retained) {
      throw std::invalid_argument("private continuation handle is stale");
    }
    private_slots.push_back(h.slot);
  }
  for (const SharedPrefixHandle& h : shared_owners) {
    if (h.program != owner_ || !storage.is_live_shared_prefix(h))
      throw std::invalid_argument("shared prefix handle is stale");
    shared_slots.push_back(h.slot);
  }
  std::vector<TruncatedKvOwner> truncated;
  for (const PressureVictim& v : dropping) {
    if (v.owner.program != owner_ || !storage.is_live_private_continuation(v.owner) ||
        storage.private_header(v.owner.slot).state != SlotState::retained) {
      throw std::invalid_argument("private continuation handle is stale");
    }
    // UINT32_MAX in a plane means no bound there. Bounds of 12 main pages and UINT32_MAX backend
    // pages are recorded as a truncation; UINT32_MAX in both planes, or no bounds at all, adds
    // nothing for that victim.
    const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(storage, storage.continuation(v.owner.slot), v);
    if (kept && (kept->main != UINT32_MAX || kept->backend != UINT32_MAX))
      truncated.push_back({v.owner.slot, kept->main, kept->backend});
  }
  return storage.joint_owner_release(private_slots, shared_slots, truncated);
}

// Unlike continuation_resources, this does not throw on a stale handle: it returns empty options,
// as it also does while a context transaction or a batch is pending.
ContinuationPressureOptions ProgramImpl::continuation_pressure_options(
    const PrivateContinuationHandle& handle) const {
  if (handle.program != owner_ || rounds_ == nullptr || rounds_->has_context_transaction() ||
      rounds_->has_pending_batch()) {
    return {};
  }
  const SequenceStorage& storage = *storage_;
  if (!storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained ||
      !storage.continuation(handle.slot).bundle.present) {
    return {};
  }
  return qwen3_5::continuation_pressure_options(storage, storage.continuation(handle.slot));
}

// Applies the same gates as continuation_pressure_options, so a drop is not offered at a moment
// when the full set of options would be empty.
std::optional<ContinuationPressureOptions::Drop> ProgramImpl::continuation_drop_option(
    const PrivateContinuationHandle& handle, std::span<const CheckpointKey> taken,
    const CheckpointKey& key) const {
  if (handle.program != owner_ || rounds_ == nullptr || rounds_->has_context_transaction() ||
      rounds_->has_pending_batch()) {
    return std::nullopt;
  }
  const SequenceStorage& storage = *storage_;
  if (!storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained ||
      !storage.continuation(handle.slot).bundle.present) {
    return std::nullopt;
  }
  return qwen3_5::continuation_drop_option(storage, storage.continuation(handle.slot), taken, key);
}

PressurePageScratch& ProgramImpl::pressure_pages() {
  // Built on first use over the main and backend page pools, then reused, so later assessments
  // work in the same scratch object.
  if (!pressure_pages_) pressure_pages_ = std::make_unique<PressurePageScratch>(main_pages_.get(), backend_pages_.get());
  return *pressure_pages_;
}

std::uint32_t ProgramImpl::prefill_chunk() const noexcept { return inputs_.prefill_chunk; }

namespace {

// The victim's actions in the assessment's terms; none for a disposition
// that names no action.
std::optional<PressureRecoveryTarget> recovery_target(const SequenceStorage& storage, const PressureVictim& v,
                                                      const KvSourcePages& source = {}) {
  PressureRecoveryTarget t;
  t.state_actions = v.state_actions;
  t.drops = v.checkpoint_drops;
  // Evicting the whole owner needs no page plan, so this returns before the liveness test and the
  // kept-page calculation.
  if (v.disposition == 1) {
    t.evicts_whole_owner = 1;
    return t;
  }
  if (v.disposition > 3 || !storage.is_live_private_continuation(v.owner)) return std::nullopt;
  // Its KV actions act on the pages its drops keep, as the transaction's do.
  const PrivateContinuation& c = storage.continuation(v.owner.slot);
  // Computed ahead of the disposition 3 return, so a victim whose drops give no valid bounds is
  // refused even when it has no KV actions to plan.
  const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(storage, c, v);
  if (!kept) return std::nullopt;
  if (v.disposition == 3) return t;
  if (!owner_kv_actionable(storage, c.bundle)) return std::nullopt;
  // Disposition 0 plans moves for both planes and leaves the source's pages out of account as
  // needed; what remains here is disposition 2, which plans releases from kv_pages and does not
  // use the source.
  OwnerKvActions actions =
      v.disposition == 0 ? plan_owner_kv_moves(storage, c.bundle, *kept, {v.kv_pages, v.backend_kv_pages},
                                               source, v.kv_host_bytes)
                         : plan_owner_kv_releases(storage, c.bundle, *kept, v.kv_pages);
  t.main_actions = std::move(actions.main);
  t.backend_actions = std::move(actions.backend);
  return t;
}

}  // namespace

std::optional<ProgramImpl::PressureVictimKv> ProgramImpl::pressure_victim_kv(
    const PressureVictim& victim, const KvSourcePages& source) const {
  if (victim.owner.program != owner_ || rounds_ == nullptr || rounds_->has_context_transaction() ||
      rounds_->has_pending_batch() || (victim.disposition != 0 && victim.disposition != 2)) {
    return std::nullopt;
  }
  const SequenceStorage& storage = *storage_;
  // The victim is also projected on its own, as a span of one, and a non-zero code refuses it
  // before any actions are planned.
  if (!storage.is_live_private_continuation(victim.owner) ||
      storage.private_header(victim.owner.slot).state != SlotState::retained ||
      project_pressure_victims(storage, std::span(&victim, 1), std::nullopt).code != 0) {
    return std::nullopt;
  }
  std::optional<PressureRecoveryTarget> target = recovery_target(storage, victim, source);
  if (!target || (target->main_actions.empty() && target->backend_actions.empty())) return std::nullopt;
  OwnerKvActions actions{std::move(target->main_actions), std::move(target->backend_actions), 0};
  PressureVictimKv kv;
  // Sized before the two moves below, which empty the action lists.
  kv.size = size_owner_kv_actions(storage, actions);
  kv.actions = std::move(actions.main);
  kv.backend_actions = std::move(actions.backend);
  return kv;
}

bool ProgramImpl::assess_pressure_recovery(const IdentityMaterializationAssessment& candidate,
                                           std::span<const PrivateRecoveryOwner> privates,
                                           std::span<const SharedRecoveryOwner> shared,
                                           PressureRecoveryScratch& scratch, PressureRecoveryResult& out) {
  // Cleared before any check, so a refusal does not leave an earlier result in place.
  out = {};
  // The assessment is made for an admission planned at the current epoch.
  if (candidate.empty() || candidate.impl()->epoch == 0 || candidate.impl()->epoch != epoch_) return false;
  // The owners' moves leave what the admission reuses from its source.
  return assess_recovery_leaving(assessment_source_pages(*storage_, *candidate.impl()), privates, shared,
                                 scratch, out);
}

bool ProgramImpl::assess_pressure_recovery(ProgramEpoch assessed_at,
                                           std::span<const PrivateRecoveryOwner> privates,
                                           std::span<const SharedRecoveryOwner> shared,
                                           PressureRecoveryScratch& scratch, PressureRecoveryResult& out) {
  out = {};
  // Epoch 0 is refused even if it equals the current one; any other value must match exactly,
  // since a plan from another epoch may describe state that has changed.
  if (assessed_at == 0 || assessed_at != epoch_) return false;
  // With no admission to draw on, the source is empty and no reused pages constrain the owners'
  // moves.
  return assess_recovery_leaving({}, privates, shared, scratch, out);
}

bool ProgramImpl::assess_recovery_leaving(const KvSourcePages& reused,
                                          std::span<const PrivateRecoveryOwner> privates,
                                          std::span<const SharedRecoveryOwner> shared,
                                          PressureRecoveryScratch& scratch, PressureRecoveryResult& out) {
  const SequenceStorage& storage = *storage_;
  std::vector<PressureRecoveryTarget> targets;
  // The owners keep pointers into this vector, so it must not reallocate while it fills. Each
  // owner adds at most one target, which makes the summed sizes enough.
  targets.reserve(privates.size() + shared.size());
  std::vector<PressureRecoveryOwner> private_owners;
  std::vector<PressureRecoveryOwner> shared_owners;
  for (const PrivateRecoveryOwner& p : privates) {
    const PressureVictim& v = p.action;
    if (v.owner.program != owner_) return false;
    // Stays null for an owner that takes part in the assessment without acting.
    const PressureRecoveryTarget* target = nullptr;
    if (p.acts != 0) {
      std::optional<PressureRecoveryTarget> t = recovery_target(storage, v, reused);
      if (!t) return false;
      targets.push_back(std::move(*t));
      target = &targets.back();
    }
    private_owners.push_back(
        {v.owner, std::nullopt, target, static_cast<std::uint32_t>(private_owners.size())});
  }
  for (const SharedRecoveryOwner& s : shared) {
    if (s.owner.program != owner_) return false;
    const PressureRecoveryTarget* target = nullptr;
    if (s.released != 0) {
      targets.push_back({});
      targets.back().evicts_whole_owner = 1;
      target = &targets.back();
    }
    // Indices run on from the private owners: with two private and two shared, the private ones
    // get 0 and 1 and the shared ones 2 and 3. The private list must therefore be complete before
    // this loop.
    shared_owners.push_back({std::nullopt, s.owner, target,
                             static_cast<std::uint32_t>(private_owners.size() + shared_owners.size())});
  }
  return qwen3_5::assess_pressure_recovery(storage, pressure_pages(), private_owners, shared_owners,
                                           prefill_chunk(), scratch, out);
}

}  // namespace drelix::models::qwen3_5
