/*
 * Decides whether a chosen set of pressure victims makes enough room for a context transaction,
 * and carries out the releases and drops that come before the moves. The fit check is a dry run
 * over const storage: it projects what the victims release and need, refuses victims whose KV
 * actions touch each other's pages, adds what they free only together, then tests the byte totals
 * and the Host placement. A transaction calls the check-and-plan step first, since it can throw
 * while the victims are still in place, and then the release step, which runs the plans it stored.
 * Shared and private victims go through parallel paths, and their committed, released and
 * drops_applied flags keep a finished step from being repeated.
 */
#include "models/qwen3_5/program/storage/checkpoints/pressure_room.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"

namespace drelix::models::qwen3_5 {

// Gathers the victims released whole and those that drop checkpoints, then asks the storage for
// the Host pages they give up jointly. Victims that only move or release KV do not count here, so
// a list of those alone yields an empty result.
std::vector<HostKvPageRef> pressure_victims_host_release(
    const SequenceStorage& storage, std::span<const PressureVictim> victims,
    std::span<const SharedPressureVictim> shared_victims) {
  const JointVictimOwners owners = joint_victim_owners(storage, victims, shared_victims);
  if (owners.size() == 0) return {};
  return storage.joint_owner_host_release(owners.private_slots, owners.shared_slots, owners.truncated);
}

// Collects the Host releases and Host requests of the KV actions across the victims, then asks the
// extent store whether the requests fit once those releases are done. Stale victims are skipped
// rather than refused, so a caller has to reject them beforehand, as the fit check does through
// the projections.
bool pressure_victim_moves_place(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims,
                                 const KvSourcePages& source) {
  const SequenceStorageStores& stores = storage.stores();
  HostKvExtentStore* extents = stores.host_kv_extents;
  const bool host_arena = stores.host_kv_arena != nullptr;
  // One record for the whole list, so that room one victim's release gives back can serve another
  // victim's move.
  HostKvPressure pressure;
  // False when the actions no longer apply to the owner's pages.
  const auto collect = [&](const KvAddressBundle& bundle, const OwnerKvActions& kv) {
    const std::optional<KvAddressSpaceHandle> backend =
        bundle.has_backend ? std::optional(bundle.backend) : std::nullopt;
    // Both planes must accept their actions before either is collected. An owner without a Backend
    // plane passes no space for it.
    if (!kv_actions_apply(stores.main_kv, bundle.main, kv.main, std::nullopt, extents, host_arena,
                          std::nullopt) ||
        !kv_actions_apply(stores.backend_kv, backend, kv.backend, std::nullopt, extents, host_arena,
                          std::nullopt))
      return false;
    if (stores.main_kv != nullptr) collect_host_kv_pressure(*stores.main_kv, bundle.main, kv.main, pressure);
    if (bundle.has_backend && stores.backend_kv != nullptr)
      collect_host_kv_pressure(*stores.backend_kv, bundle.backend, kv.backend, pressure);
    return true;
  };
  for (const SharedPressureVictim& v : shared_victims) {
    // Dispositions 1 and 3 have no KV action to place. What a whole release frees is still
    // counted, through the jointly released pages fetched at the end.
    if ((v.disposition != 0 && v.disposition != 2) || !storage.is_live_shared_prefix(v.owner)) continue;
    const SharedPrefix& s = storage.shared_prefix(v.owner.slot);
    const std::optional<PressureVictimKvActions> kv = shared_victim_kv(
        storage, s, v.disposition, {v.kv_pages, v.backend_kv_pages}, source, v.kv_host_bytes);
    if (kv && !collect(s.bundle, OwnerKvActions{kv->actions, kv->backend_actions, 0})) return false;
  }
  for (const PressureVictim& v : victims) {
    if ((v.disposition != 0 && v.disposition != 2) || !storage.is_live_private_continuation(v.owner))
      continue;
    const PrivateContinuation& c = storage.continuation(v.owner.slot);
    if (!owner_kv_actionable(storage, c.bundle)) continue;
    // No bounds means the drops cannot be projected or conflict with an image action, so the whole
    // list is refused, not just this victim.
    const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(storage, c, v);
    if (!kept) return false;
    // A move is limited per plane and may release Host copies first. A Host-copy release takes
    // only kv_pages, which there stands for the Main pages' worth of Host bytes to give back.
    const OwnerKvActions kv =
        v.disposition == 0 ? plan_owner_kv_moves(storage, c.bundle, *kept, {v.kv_pages, v.backend_kv_pages},
                                                 source, v.kv_host_bytes)
                           : plan_owner_kv_releases(storage, c.bundle, *kept, v.kv_pages);
    if (!collect(c.bundle, kv)) return false;
  }
  // Without a request there is nothing to place, so this holds even with no extent store; with a
  // request, a missing store means no.
  if (pressure.requests.empty()) return true;
  if (extents == nullptr) return false;
  const std::vector<HostKvPageRef> sole = pressure_victims_host_release(storage, victims, shared_victims);
  return extents->fits_after_page_release(pressure.releases, sole, pressure.requests);
}

namespace {

// A page of one plane, by its logical page slot: 1 Main, 2 Backend.
using PlanePage = std::pair<std::uint8_t, std::uint32_t>;

// Appends the page slots that the actions cover, or every mapped page when the list is empty. A
// caller with no actions must therefore skip the call, or the victim would seem to take all its
// pages. Slots identify the page itself, so two owners sharing one match even if it sits at
// different positions in their spaces.
void add_pages(const KvAddressSpaceTable* table, const KvAddressSpaceHandle& space, std::uint8_t plane,
               std::span<const PressureKvAction> actions, std::vector<PlanePage>& out) {
  if (table == nullptr || !table->is_live(space)) return;
  const std::uint32_t mapped = table->mapped_pages(space);
  if (actions.empty()) {
    for (std::uint32_t i = 0; i < mapped; ++i) out.push_back({plane, table->page_at(space, i).slot});
    return;
  }
  // Ranges are clipped to the mapped pages: with 6 mapped, an action with first_page 4 and
  // page_count 3 adds pages 4 and 5.
  for (const PressureKvAction& a : actions) {
    for (std::uint32_t i = a.first_page; i < a.first_page + a.page_count && i < mapped; ++i)
      out.push_back({plane, table->page_at(space, i).slot});
  }
}

}  // namespace

// False when a page that one victim's KV action takes is also mapped by another victim, whatever
// that other victim's disposition is.
bool pressure_victim_pages_apart(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims,
                                 const KvSourcePages& source) {
  const SequenceStorageStores& stores = storage.stores();
  // Per victim: every page it maps, and the pages its KV action takes.
  std::vector<std::vector<PlanePage>> mapped;
  std::vector<std::vector<PlanePage>> taken;
  const auto add = [&](const KvAddressBundle& bundle, std::uint8_t disposition, const KvPlaneBounds& kept,
                       const KvPlaneBounds& max_pages, std::uint64_t host_release_bytes) {
    // Both lists grow before the early returns, so index k names the same victim in each.
    mapped.emplace_back();
    taken.emplace_back();
    if (!bundle.present) return;
    add_pages(stores.main_kv, bundle.main, 1, {}, mapped.back());
    if (bundle.has_backend) add_pages(stores.backend_kv, bundle.backend, 2, {}, mapped.back());
    if ((disposition != 0 && disposition != 2) || !owner_kv_actionable(storage, bundle)) return;
    const OwnerKvActions kv =
        disposition == 0 ? plan_owner_kv_moves(storage, bundle, kept, max_pages, source, host_release_bytes)
                         : plan_owner_kv_releases(storage, bundle, kept, max_pages.main);
    // The emptiness tests matter: an empty action list would make add_pages report every mapped
    // page as taken.
    if (!kv.main.empty()) add_pages(stores.main_kv, bundle.main, 1, kv.main, taken.back());
    if (bundle.has_backend && !kv.backend.empty())
      add_pages(stores.backend_kv, bundle.backend, 2, kv.backend, taken.back());
  };
  for (const PressureVictim& v : victims) {
    if (!storage.is_live_private_continuation(v.owner)) continue;
    const PrivateContinuation& c = storage.continuation(v.owner.slot);
    add(c.bundle, v.disposition, pressure_victim_kept_pages(storage, c, v).value_or(KvPlaneBounds{}),
        {v.kv_pages, v.backend_kv_pages}, v.kv_host_bytes);
  }
  for (const SharedPressureVictim& v : shared_victims) {
    if (storage.is_live_shared_prefix(v.owner))
      add(storage.shared_prefix(v.owner.slot).bundle, v.disposition, {}, {v.kv_pages, v.backend_kv_pages},
          v.kv_host_bytes);
  }
  // If victim 0 takes Main slot 7 and victim 1 maps Main slot 7, the answer is false. Backend slot
  // 7 in victim 1 does not clash, because the plane number is part of the key. A victim's own
  // mapping is ignored through j != k.
  for (std::size_t k = 0; k < taken.size(); ++k) {
    for (const PlanePage& page : taken[k]) {
      for (std::size_t j = 0; j < mapped.size(); ++j) {
        if (j != k && std::find(mapped[j].begin(), mapped[j].end(), page) != mapped[j].end()) return false;
      }
    }
  }
  return true;
}

// A shared victim must still be live and unpinned whatever its disposition; one that goes whole
// must also be releasable from the retained state. Committed ones are skipped, since their handle
// may already be stale.
void check_shared_pressure_victims(const SequenceStorage& storage, std::span<const SharedPressureWork> shared,
                                   const PressureVictimMessages& messages) {
  for (const SharedPressureWork& v : shared) {
    if (v.committed) continue;
    if (!storage.is_live_shared_prefix(v.handle) || storage.shared_prefix(v.handle.slot).pin_count != 0)
      throw std::logic_error(messages.shared_changed);
    if (v.disposition == 1 && !storage.is_shared_publication_releasable(v.handle.slot, SlotState::retained))
      throw std::logic_error(messages.shared_not_releasable);
  }
}

// Throws before any owner is released. The plans go into the work records, where the later steps
// read them, so this has to run before the release step.
void check_and_plan_pressure_victims(const SequenceStorage& storage, std::span<SharedPressureWork> shared,
                                     std::span<PressureOwnerWork> owners, const KvSourcePages& source,
                                     const PressureVictimMessages& messages) {
  // Every victim that goes whole is checked before any victim changes.
  check_shared_pressure_victims(storage, shared, messages);
  for (const PressureOwnerWork& w : owners) {
    if (w.committed || w.disposition != 1) continue;
    if (!storage.is_live_private_continuation(w.handle)) throw std::logic_error(messages.private_changed);
    if (!storage.is_continuation_releasable(w.handle.slot))
      throw std::logic_error(messages.private_not_releasable);
  }
  // The moves' KV actions are planned on the victims as they stand.
  plan_shared_pressure_kv(storage, shared, source);
  plan_pressure_owner_kv(storage, owners, source);
}

// Requires victims that passed the check-and-plan step. Shared owners go first, then the Host
// copies, and private owners are retired only after the Host-copy step, which can still throw.
void release_pressure_victims_ahead_of_moves(SequenceStorage& storage, std::span<SharedPressureWork> shared,
                                             std::span<PressureOwnerWork> owners,
                                             const PressureVictimMessages& messages) {
  for (SharedPressureWork& w : shared) {
    if (w.committed || w.disposition != 1) continue;
    // Measured before the release, because the owner can no longer be read afterwards.
    const ContextResources owned = storage.shared_owner_resources(storage.shared_prefix(w.handle.slot));
    const ContextResources freed = storage.release_shared_publication(w.handle.slot, SlotState::retained);
    // Marked before the comparison, so that a throw on a mismatch still leaves the record saying
    // the owner is gone.
    w.committed = w.released = true;
    if (!(freed == owned)) throw std::logic_error(messages.shared_release_changed);
  }
  release_shared_pressure_host_copies(storage, shared);
  release_pressure_owner_host_copies(storage, owners);
  for (PressureOwnerWork& w : owners) {
    if (w.committed || w.disposition != 1) continue;
    storage.retire_continuation(w.handle.slot);
    w.committed = w.released = true;
  }
  apply_pressure_checkpoint_drops(storage, owners);
}

// Returns whether this call dropped anything; a second call finds drops_applied set and returns
// false. A failing drop ends the process, as an owner with half its drops applied could not be
// restored.
bool apply_pressure_checkpoint_drops(SequenceStorage& storage, std::span<PressureOwnerWork> owners) noexcept {
  bool dropped = false;
  for (PressureOwnerWork& owner : owners) {
    // Committed owners must be skipped before the slot is read: one released whole no longer holds
    // its continuation there.
    if (owner.committed || owner.drops_applied || owner.checkpoint_drops.empty()) continue;
    PrivateContinuation& c = storage.continuation(owner.handle.slot);
    try {
      // Checked when the Host copies that go were given back; nothing
      // changed the owner since.
      for (const CheckpointKey& key : owner.checkpoint_drops) drop_private_checkpoint(storage, c, key);
    } catch (...) {
      std::terminate();
    }
    owner.drops_applied = dropped = true;
  }
  // Runs once after the last owner's drops, and not at all when nothing was dropped.
  if (dropped && storage.stores().host_kv_extents != nullptr)
    storage.stores().host_kv_extents->release_unprotected();
  return dropped;
}

// Answers without changing anything, planning with no source pages and no protected slot.
bool fits_after_pressure_victims(const SequenceStorage& storage, const ContextResources& requirement,
                                 std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims) {
  // A victim that cannot act now (stale, no longer releasable, nothing to
  // move) makes the plan unusable, as does a malformed action.
  PressureVictimEffect effect = project_pressure_victims(storage, victims, std::nullopt);
  // The order counts: the shared projection adds to the effect of accepted private victims, and
  // the joint release below requires victims both projections accepted.
  if (effect.code != 0 ||
      project_shared_pressure_victims(storage, shared_victims, std::nullopt, effect) != 0 ||
      !pressure_victim_pages_apart(storage, victims, shared_victims))
    return false;
  add_joint_victim_release(storage, victims, shared_victims, effect);
  // What the moves themselves need is added to the requirement. In one class with capacity 100, 90
  // used and 20 released, a combined need of 25 fits (95) and one of 35 does not (105).
  const ContextResources need = add_context_resources(requirement, effect.required);
  // The moves must also be placeable in the Host KV arena, not only fit it
  // by their byte count.
  return fits_after_release(need, storage.resource_usage(), effect.released, storage.capacity_totals()) &&
         pressure_victim_moves_place(storage, victims, shared_victims);
}

}  // namespace drelix::models::qwen3_5
