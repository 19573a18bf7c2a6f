/*
 * Takes room from shared prefix publications, first as a projection for planning and then as the
 * steps of a transaction. A victim's disposition chooses the path: 0 moves KV pages to the Host, 1
 * releases the publication whole, 2 releases Host copies of KV pages, and 3 acts on the state
 * image alone. One SharedPressureWork per victim carries the plan and the open copies from step to
 * step. The order is plan, release Host copies, issue moves, then commit or abort; issuing a KV
 * move without its earlier plan ends the process.
 */
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "device/runtime.h"

namespace drelix::models::qwen3_5 {
namespace {

[[noreturn]] void changed() { throw std::logic_error("shared pressure owner changed before its release"); }

// Any reader, binding or pending copy rules the image out, since a state action would take a copy
// that is still in use.
bool settled(const StateImageSlot& s) {
  return s.source_bindings == 0 && !s.binding && !s.pending_device_present && !s.pending_host_present &&
         s.binding_id == 0;
}

// A live publication that nothing pins (no request reads it, no
// transaction holds it).
bool unheld(const SequenceStorage& storage, const SharedPrefixHandle& h) {
  // The handle is checked before the lookup, because the lookup goes by slot number alone.
  return storage.is_live_shared_prefix(h) && storage.shared_prefix(h.slot).pin_count == 0;
}

// KV actions of a publication act on its spaces (Main and Backend) and need
// a Host KV extent store.
bool kv_movable(const SequenceStorage& storage, const SharedPrefix& s) {
  return owner_kv_actionable(storage, s.bundle);
}

}  // namespace

// Copies only what planning decided. The plan of KV moves, the open copies and the progress flags
// keep their defaults until the later steps fill them.
SharedPressureWork shared_pressure_work(const SharedPressureVictim& victim) {
  SharedPressureWork w;
  w.handle = victim.owner;
  w.disposition = victim.disposition;
  w.state_actions = victim.state_actions;
  w.kv_pages = victim.kv_pages;
  w.backend_kv_pages = victim.backend_kv_pages;
  w.kv_host_bytes = victim.kv_host_bytes;
  return w;
}

std::optional<PressureStateEffect> check_shared_state_actions(const SequenceStorage& storage,
                                                              const SharedPrefix& s,
                                                              std::span<const std::uint8_t> kinds) {
  PressureStateEffect out;
  // No action is a valid request with a zero effect; the empty optional is kept for an action that
  // does not apply.
  if (kinds.empty()) return out;
  const StateImageStore* images = storage.stores().state_images;
  // A publication has a single checkpoint image, so at most one action fits. Kinds 7, 8 and 9 are
  // drop the Device copy, move to the Host, and release the Host copy.
  if (images == nullptr || kinds.size() > 1 || kinds[0] < 7 || kinds[0] > 9 || !images->is_live(s.checkpoint))
    return std::nullopt;
  const StateImageSlot& slot = images->slot(s.checkpoint);
  if (slot.state != StateImageState::checkpoint || !settled(slot)) return std::nullopt;
  const std::uint8_t replicas = images->replica_state(s.checkpoint);
  // With a single checkpoint reference, no other owner relies on the image. Kinds 7 and 8 need
  // that because they take the Device copy away; kind 9 leaves it and so does not ask.
  const bool alone = slot.checkpoint_references == 1;
  switch (kinds[0]) {
    case 7:
      if (replicas != 3 || !alone) return std::nullopt;
      out.released.state_images = 1;
      break;
    case 8:
      if (replicas != 1 || !alone || storage.stores().host_states == nullptr ||
          storage.stores().state_slots == nullptr)
        return std::nullopt;
      out.released.state_images = 1;
      out.required.host_state_images = 1;
      break;
    default:
      if (replicas != 3) return std::nullopt;
      out.released.host_state_images = 1;
      break;
  }
  return out;
}

SharedPressureOptions shared_pressure_options(const SequenceStorage& storage, const SharedPrefix& s) {
  SharedPressureOptions out;
  if (kv_movable(storage, s))
    out.move = size_owner_kv_move(storage, s.bundle);
  // Each kind is checked alone, since these are alternatives and not a list to apply together. An
  // image with both copies and one reference offers 7 and 9; with the Device copy alone it can
  // offer only 8.
  for (const std::uint8_t kind : {std::uint8_t{7}, std::uint8_t{8}, std::uint8_t{9}}) {
    if (const std::optional<PressureStateEffect> e = check_shared_state_actions(storage, s, std::span(&kind, 1)))
      out.state_actions.push_back({kind, *e});
  }
  // The size of one image, given whenever there is a Host state pool, even if no state action was
  // offered.
  if (storage.stores().host_states != nullptr)
    out.state_restore_bytes = storage.stores().host_states->layout().image_bytes;
  return out;
}

std::optional<PressureVictimKvActions> shared_victim_kv(const SequenceStorage& storage, const SharedPrefix& s,
                                                        std::uint8_t disposition,
                                                        const KvPlaneBounds& max_pages,
                                                        const KvSourcePages& source,
                                                        std::uint64_t host_release_bytes) {
  if ((disposition != 0 && disposition != 2) || !kv_movable(storage, s)) return std::nullopt;
  // Only a move takes the Backend bound, the source pages and the Host release bytes. A release is
  // bounded by the Main page count alone.
  OwnerKvActions actions =
      disposition == 0 ? plan_owner_kv_moves(storage, s.bundle, {}, max_pages, source, host_release_bytes)
                       : plan_owner_kv_releases(storage, s.bundle, {}, max_pages.main);
  if (actions.empty()) return std::nullopt;
  PressureVictimKvActions kv;
  // Sized before the next two lines move the action lists out of `actions`.
  kv.size = size_owner_kv_actions(storage, actions);
  kv.actions = std::move(actions.main);
  kv.backend_actions = std::move(actions.backend);
  return kv;
}

// Returns 0 when every victim applies, 1 when one cannot act as storage stands, and 2 when the
// list itself is malformed. `effect` is added to victim by victim, so after a 1 it may hold part
// of the list and must not be used.
std::uint8_t project_shared_pressure_victims(const SequenceStorage& storage,
                                             std::span<const SharedPressureVictim> victims,
                                             std::optional<std::uint32_t> source,
                                             PressureVictimEffect& effect, const KvSourcePages& reused) {
  for (std::size_t k = 0; k < victims.size(); ++k) {
    const SharedPressureVictim& v = victims[k];
    // Slots are range-checked before anything is looked up by slot. The rest refuses requests that
    // contradict themselves: a whole release with a state action, a state-only victim without one,
    // a move of zero pages, or a Host release with no page count.
    if (v.owner.slot >= storage.config().shared_capacity || (source && v.owner.slot == *source) ||
        v.disposition > 3 || (v.disposition == 1 && !v.state_actions.empty()) ||
        (v.disposition == 3 && v.state_actions.empty()) ||
        (v.disposition == 0 && v.kv_pages == 0 && v.backend_kv_pages == 0) ||
        (v.disposition == 2 && v.kv_pages == 0))
      return 2;
    // A publication listed twice would have its resources counted twice.
    for (std::size_t j = 0; j < k; ++j)
      if (victims[j].owner.slot == v.owner.slot) return 2;
  }
  for (const SharedPressureVictim& v : victims) {
    if (!unheld(storage, v.owner)) return 1;
    const SharedPrefix& s = storage.shared_prefix(v.owner.slot);
    if (v.disposition == 1) {
      if (!storage.is_shared_publication_releasable(v.owner.slot, SlotState::retained)) return 1;
      // A whole release gives back everything the publication holds by itself, so no state or KV
      // part is added for it.
      effect.released = add_context_resources(effect.released, storage.shared_owner_resources(s));
      continue;
    }
    const std::optional<PressureStateEffect> state = check_shared_state_actions(storage, s, v.state_actions);
    if (!state) return 1;
    effect.released = add_context_resources(effect.released, state->released);
    effect.required = add_context_resources(effect.required, state->required);
    // A state-only victim is finished here; the KV store requirement below does not apply to it.
    if (v.disposition == 3) continue;
    if (!kv_movable(storage, s)) return 1;
    if (v.disposition == 2) {
      const OwnerKvActions releases = plan_owner_kv_releases(storage, s.bundle, {}, v.kv_pages);
      if (releases.empty()) return 1;
      effect.released.host_kv_bytes += releases.host_bytes;
      continue;
    }
    const OwnerKvActions moves =
        plan_owner_kv_moves(storage, s.bundle, {}, {v.kv_pages, v.backend_kv_pages}, reused, v.kv_host_bytes);
    // A move that finds no pages is accepted only if the victim also has a state action to
    // contribute.
    if (moves.empty() && v.state_actions.empty()) return 1;
    const KvHostMoveSize size = size_owner_kv_actions(storage, moves);
    effect.released.main_kv_pages += size.device_pages;
    effect.released.backend_kv_pages += size.backend_device_pages;
    effect.released.host_kv_bytes += size.host_release_bytes;
    // Host bytes given back and Host bytes needed are added up separately, not netted, so the
    // caller sees both sides.
    effect.required.host_kv_bytes += moves.host_bytes;
  }
  return 0;
}

bool shared_victim_can_act(const SequenceStorage& storage, const SharedPressureWork& owner) {
  // Tested first because a publication already released whole is no longer live and would fail the
  // next check.
  if (owner.committed) return true;  // released ahead of the moves
  if (!unheld(storage, owner.handle)) return false;
  if (owner.disposition == 1)
    return storage.is_shared_publication_releasable(owner.handle.slot, SlotState::retained);
  // For the other dispositions this says only that the publication is live and unpinned. Whether
  // its state or KV action still applies is checked by the steps that carry it out.
  return true;
}

void plan_shared_pressure_kv(const SequenceStorage& storage, std::span<SharedPressureWork> owners,
                             const KvSourcePages& source) {
  for (SharedPressureWork& owner : owners) {
    // An older plan is discarded first, so planning again never leaves one behind for a victim
    // that is skipped below.
    owner.planned_moves.reset();
    if (owner.disposition != 0 || owner.committed) continue;
    if (!shared_victim_can_act(storage, owner)) changed();
    const SharedPrefix& s = storage.shared_prefix(owner.handle.slot);
    if (!kv_movable(storage, s)) changed();
    // Stored even when the plan is empty: issue_shared_pressure_moves tests whether a plan was
    // made, not whether it holds any moves.
    owner.planned_moves = plan_owner_kv_moves(storage, s.bundle, {}, {owner.kv_pages, owner.backend_kv_pages},
                                              source, owner.kv_host_bytes);
  }
}

void release_shared_pressure_host_copies(SequenceStorage& storage, std::span<SharedPressureWork> owners) {
  for (SharedPressureWork& owner : owners) {
    if (!shared_victim_can_act(storage, owner)) changed();
    if (owner.disposition == 1) continue;
    const SharedPrefix& s = storage.shared_prefix(owner.handle.slot);
    if (!owner.state_actions.empty()) {
      // The check is repeated because the publication may have changed since planning. Passing it
      // with a non-empty list also proves that the state image store used below exists.
      if (!check_shared_state_actions(storage, s, owner.state_actions)) changed();
      // Records are rebuilt here by hand, as build_pressure_state_transfers takes only the private
      // kinds 1 to 6.
      owner.state_transfers.clear();
      for (const std::uint8_t kind : owner.state_actions)
        owner.state_transfers.push_back(PressureStateTransfer{kind, s.checkpoint, std::nullopt, false});
      // Acts on kind 9 alone. Records of kinds 7 and 8 pass through unchanged and wait for the
      // later steps.
      release_pressure_state_duplicates(*storage.stores().state_images, owner.state_transfers);
      owner.host_states_released = released_state_duplicates(owner.state_transfers);
    }
    if (owner.disposition == 0) {
      // Uses the plan made before any victim changed and leaves it in place, since the copies are
      // issued from it later.
      release_planned_kv_host_copies(storage, s.bundle, owner.planned_moves, owner.main_kv, owner.backend_kv);
      continue;
    }
    if (owner.disposition != 2) continue;
    if (!kv_movable(storage, s)) changed();
    // Unlike a move, a pure Host release is planned at the moment it is carried out.
    release_owner_kv_host_copies(storage, s.bundle, plan_owner_kv_releases(storage, s.bundle, {}, owner.kv_pages),
                                 owner.main_kv, owner.backend_kv);
  }
}

bool issue_shared_pressure_moves(SequenceStorage& storage, const PressureStreams& streams,
                                 std::span<SharedPressureWork> owners) {
  StateImageStore& images = *storage.stores().state_images;
  bool ordered = false;
  bool issued = false;
  // Orders the streams at most once, just before the first copy. A transaction that copies nothing
  // never orders them.
  const auto order = [&] {
    if (!ordered) order_pressure_copies(streams);
    ordered = true;
  };
  for (SharedPressureWork& owner : owners) {
    if (!shared_victim_can_act(storage, owner)) changed();
    if (owner.disposition == 1 || owner.disposition == 2) continue;
    try {
      // Looking at the first record is enough, because a shared victim has at most one state
      // action.
      if (!owner.state_transfers.empty() && owner.state_transfers[0].kind == 8) {
        if (storage.stores().state_slots == nullptr) changed();
        order();
        issue_pressure_state_moves(images, storage.stores().host_states, *storage.stores().state_slots,
                                   owner.state_transfers, streams.transfer);
        issued = true;
      }
      if (owner.disposition != 0) continue;
      const SharedPrefix& s = storage.shared_prefix(owner.handle.slot);
      if (!kv_movable(storage, s)) changed();
      // Planned before the first victim changed.
      if (!owner.planned_moves) std::terminate();
      OwnerKvActions moves = std::move(*owner.planned_moves);
      // Moving out of the optional leaves it engaged, so it is reset to keep the same plan from
      // being issued twice.
      owner.planned_moves.reset();
      // Read before `moves` is handed over. A plan that needs no Host bytes is still issued, but
      // it neither orders the streams nor counts as a copy to wait for.
      const bool copies = moves.host_bytes != 0;
      if (copies) order();
      issue_owner_kv_moves(storage, s.bundle, std::move(moves), owner.main_kv, owner.backend_kv, streams.transfer);
      issued = issued || copies;
    } catch (...) {
      // The Host arena or state pool cannot hold the copies after all: the
      // plan does not hold, and its move is not replaced by another action.
      give_up_pressure_copies(storage, streams.transfer, owner.main_kv, owner.backend_kv, owner.state_transfers);
      // Only the failing owner's copies were given up here. Those of earlier owners stay open in
      // their records for abort_shared_pressure_work.
      throw;
    }
  }
  return issued;
}

MovedKvPages commit_shared_pressure_work(SequenceStorage& storage, std::span<SharedPressureWork> owners) noexcept {
  MovedKvPages moved;
  for (SharedPressureWork& owner : owners) {
    if (owner.committed) continue;  // released ahead of the moves
    // A whole release must have happened before the moves, which were fitted to the room it
    // leaves. Finding one uncommitted here means that order was broken.
    if (owner.disposition == 1) std::terminate();
    const MovedKvPages pages =
        commit_pressure_copies(storage, owner.state_transfers, owner.main_kv, owner.backend_kv);
    // Every remaining victim is committed, but only pages of disposition 0 count as moved; a Host
    // copy release moves nothing.
    if (owner.disposition == 0) moved += pages;
    // Set last, after the copies are committed, so a repeated call passes over this owner.
    owner.committed = true;
  }
  return moved;
}

// Visits every owner whatever its disposition or progress and gives up the copies its record still
// holds. The committed flag and the planned moves are left as they are.
void abort_shared_pressure_work(SequenceStorage& storage, std::span<SharedPressureWork> owners) noexcept {
  for (SharedPressureWork& owner : owners)
    give_up_pressure_copies(storage, nullptr, owner.main_kv, owner.backend_kv, owner.state_transfers);
}

}  // namespace drelix::models::qwen3_5
