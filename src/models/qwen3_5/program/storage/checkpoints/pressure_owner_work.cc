/*
 * Works out what a list of cached owners gives up under pressure, then carries it out in phases.
 * project_pressure_victims and the joint and source-share functions only compute effects. The
 * carrying out runs over PressureOwnerWork records in a fixed order: plan the KV moves, release
 * Host copies, issue the copies on the transfer stream, then commit or abort. Each phase leaves
 * its result in the record for the next one, and `committed` makes the later phases pass over an
 * owner already dealt with. Disposition selects the work: 0 moves KV, 1 removes the owner whole, 2
 * releases Host KV, 3 has only State actions or checkpoint drops.
 */
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"
#include "models/qwen3_5/program/storage/context/owner_resources.h"
#include "models/qwen3_5/program/storage/context/pressure_state_actions.h"

namespace drelix::models::qwen3_5 {
namespace {

// Without an extent store both sizes keep their defaults, and the Backend size is filled only when
// there is a Backend table.
HostKvPageBytes host_page_bytes(const SequenceStorage& storage) {
  const HostKvExtentStore* extents = storage.stores().host_kv_extents;
  HostKvPageBytes out;
  if (extents == nullptr) return out;
  out.main = pressure_host_page_bytes(*extents, storage.stores().main_kv->page_store());
  if (storage.stores().backend_kv != nullptr)
    out.backend = pressure_host_page_bytes(*extents, storage.stores().backend_kv->page_store());
  return out;
}

// The projection answers an unsuitable owner with a refusal code. Once work has begun the same
// condition is an error, because the accepted plan no longer describes the owner.
[[noreturn]] void release_changed() {
  throw std::logic_error("pressure Host release owner changed before publication");
}
[[noreturn]] void changed() { throw std::logic_error("pressure work source changed before transfer"); }

// The stores and spaces an owner's KV actions act on; `no_bundle` and
// `no_backend` name what is missing.
void check_owner_kv(const SequenceStorage& storage, const KvAddressBundle& bundle, const char* no_bundle,
                    const char* no_backend) {
  const SequenceStorageStores& stores = storage.stores();
  // The extent store is demanded along with the bundle, so an owner that has KV fails here too
  // when there is no Host KV.
  if (!bundle.present || stores.main_kv == nullptr || stores.host_kv_extents == nullptr)
    throw std::logic_error(no_bundle);
  if (bundle.has_backend && stores.backend_kv == nullptr) throw std::logic_error(no_backend);
}

}  // namespace

// Makes the copies start after the work already queued on the compute stream, so they read
// finished contents. With an event the wait happens on the device and the calling thread goes on;
// without one the thread blocks until the compute stream is drained.
void order_pressure_copies(const PressureStreams& streams) {
  if (!streams.device) return;
  if (streams.compute_done != nullptr) {
    // The record has to come first: a wait covers the work captured by the latest record, so the
    // reverse order would not cover what is queued now.
    streams.compute_done->record(streams.compute);
    streams.compute_done->wait_on(streams.transfer);
  } else {
    cudaStreamSynchronize(streams.compute);
  }
}

void give_up_pressure_copies(SequenceStorage& storage, cudaStream_t transfer, KvPlaneWork& main_kv,
                             KvPlaneWork& backend_kv, std::vector<PressureStateTransfer>& state_transfers) {
  // Copies may still be writing into the reserved Host room, so the stream is drained before the
  // reservations go back. A null stream skips the wait, which leaves it to the caller that no copy
  // is still running.
  if (transfer != nullptr) cudaStreamSynchronize(transfer);
  for (KvPlaneWork* plane : {&main_kv, &backend_kv}) {
    plane->transfers.clear();  // gives their Host reservations back
    plane->actions.clear();
  }
  if (storage.stores().state_images != nullptr)
    abort_pressure_state_transfers(*storage.stores().state_images, state_transfers);
  state_transfers.clear();
}

// Settles the State transfers first, then the KV of both planes, and returns the KV pages moved.
// Non-empty transfers require a State image store. Being noexcept, a failure inside ends the
// process instead of leaving an owner half published.
MovedKvPages commit_pressure_copies(SequenceStorage& storage,
                                     std::vector<PressureStateTransfer>& state_transfers, KvPlaneWork& main_kv,
                                     KvPlaneWork& backend_kv) noexcept {
  if (!state_transfers.empty()) {
    settle_pressure_state_actions(*storage.stores().state_images, state_transfers);
    state_transfers.clear();
  }
  return commit_owner_kv(storage, main_kv, backend_kv);
}

// Copies only the request. The plan, the transfers and the progress flags start at their defaults
// and are filled by the later phases, which look the owner up again through the handle.
PressureOwnerWork pressure_owner_work(const PressureVictim& victim) {
  PressureOwnerWork owner;
  owner.handle = victim.owner;
  owner.disposition = victim.disposition;
  owner.state_actions = victim.state_actions;
  owner.checkpoint_drops = victim.checkpoint_drops;
  owner.kv_pages = victim.kv_pages;
  owner.backend_kv_pages = victim.backend_kv_pages;
  owner.kv_host_bytes = victim.kv_host_bytes;
  return owner;
}

// Sorts the victims into private owners that go whole, private owners cut back by drops, and
// shared prefixes that go whole. Victims that only move or release copies appear in none of the
// lists.
JointVictimOwners joint_victim_owners(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                                      std::span<const SharedPressureVictim> shared_victims) {
  JointVictimOwners owners;
  for (const PressureVictim& v : victims) {
    if (v.disposition == 1) {
      owners.private_slots.push_back(v.owner.slot);
      continue;
    }
    // What its drops give up may be shared with another victim.
    if (v.checkpoint_drops.empty()) continue;
    // UINT32_MAX in a plane means that plane is not cut. An owner whose drops cut neither plane is
    // left out, as is one whose drops cannot be projected.
    const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(storage, storage.continuation(v.owner.slot), v);
    if (kept && (kept->main != UINT32_MAX || kept->backend != UINT32_MAX))
      owners.truncated.push_back({v.owner.slot, kept->main, kept->backend});
  }
  for (const SharedPressureVictim& v : shared_victims)
    if (v.disposition == 1) owners.shared_slots.push_back(v.owner.slot);
  return owners;
}

// Adds on top of effect.released, so it must run once per projection; a second call would count
// the joint release twice.
void add_joint_victim_release(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                              std::span<const SharedPressureVictim> shared_victims,
                              PressureVictimEffect& effect) {
  const JointVictimOwners owners = joint_victim_owners(storage, victims, shared_victims);
  // Sharing between victims takes two of them, so a single owner adds nothing to what its own
  // projection found.
  if (owners.size() < 2) return;
  effect.released = add_context_resources(
      effect.released,
      storage.joint_owner_release(owners.private_slots, owners.shared_slots, owners.truncated));
}

namespace {

// The references one owner's spaces hold on each page of the source's
// prefix, from page `first` of each of its spaces on.
void count_references(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                      std::uint32_t first, bool backend, std::vector<SourcePageShare>& shares,
                      std::vector<std::uint32_t> SourcePageShare::*out, std::size_t owner,
                      const KvAddressSpaceTable& source_table, const KvAddressSpaceHandle& source_space) {
  // A start of UINT32_MAX marks a plane the drops do not cut, so none of its pages are given up.
  if (first == UINT32_MAX || !table.is_live(space)) return;
  for (std::uint32_t i = first; i < table.mapped_pages(space); ++i) {
    // Pages are matched by handle, not by position in the space. With `first` 2 and 5 mapped
    // pages, the pages at 2, 3 and 4 are each compared with the source page of every share of this
    // plane, and each match adds one to this owner's entry in the list `out` selects.
    const LogicalKvPageHandle page = table.page_at(space, i);
    for (SourcePageShare& share : shares) {
      if (share.backend == backend && source_table.page_at(source_space, share.index) == page)
        ++(share.*out)[owner];
    }
  }
}

}  // namespace

// Lists the pages of the source's prefix that something else also references, with the references
// each victim holds on them: `whole` if the victim goes entirely, `dropped` if only its drops
// apply. Entries are indexed by private victims first and shared victims after them, the order in
// which source_pages_left_by_victims reads `removal`.
std::vector<SourcePageShare> source_page_shares(const SequenceStorage& storage,
                                                const PrivateContinuation& source, std::uint32_t main_tokens,
                                                std::uint32_t backend_tokens,
                                                std::span<const PressureVictim> victims,
                                                std::span<const SharedPressureVictim> shared_victims) {
  std::vector<SourcePageShare> shares;
  const SequenceStorageStores& stores = storage.stores();
  if (!source.bundle.present || stores.main_kv == nullptr) return shares;
  const bool has_backend = source.bundle.has_backend && stores.backend_kv != nullptr;
  const std::size_t owners = victims.size() + shared_victims.size();
  const auto collect = [&](const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                           std::uint32_t tokens, bool backend) {
    if (!table.is_live(space)) return;
    // A page holds 64 tokens and a partly used one counts: 64 tokens give 1 page, 65 give 2, 0
    // give none. The cap keeps page_at within the mapped pages.
    const std::uint32_t pages = std::min((tokens + 63) / 64, table.mapped_pages(space));
    for (std::uint32_t i = 0; i < pages; ++i) {
      const std::uint32_t references = table.page_store().slot(table.page_at(space, i)).reference_count;
      // With fewer than two references no other owner holds the page, so removing victims cannot
      // change who owns it. Pages the source already has to itself are therefore not in the
      // result.
      if (references < 2) continue;
      shares.push_back({backend, i, references, std::vector<std::uint32_t>(owners, 0),
                        std::vector<std::uint32_t>(owners, 0)});
    }
  };
  collect(*stores.main_kv, source.bundle.main, main_tokens, false);
  if (has_backend) collect(*stores.backend_kv, source.bundle.backend, backend_tokens, true);
  if (shares.empty()) return shares;
  const auto count = [&](const KvAddressBundle& bundle, KvPlaneBounds from,
                         std::vector<std::uint32_t> SourcePageShare::*out, std::size_t owner) {
    if (!bundle.present) return;
    count_references(*stores.main_kv, bundle.main, from.main, false, shares, out, owner, *stores.main_kv,
                     source.bundle.main);
    // Backend pages are compared only when both the source and the victim have a Backend space.
    if (has_backend && bundle.has_backend) {
      count_references(*stores.backend_kv, bundle.backend, from.backend, true, shares, out, owner,
                       *stores.backend_kv, source.bundle.backend);
    }
  };
  for (std::size_t k = 0; k < victims.size(); ++k) {
    const PressureVictim& v = victims[k];
    // A dead handle leaves its entries at zero instead of being removed, which keeps the indexes
    // of the later victims in place.
    if (!storage.is_live_private_continuation(v.owner)) continue;
    const PrivateContinuation& c = storage.continuation(v.owner.slot);
    count(c.bundle, KvPlaneBounds{0, 0}, &SourcePageShare::whole, k);
    // An owner that goes whole needs no second count, since `whole` already covers all its pages.
    if (v.disposition != 1 && !v.checkpoint_drops.empty()) {
      if (const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(storage, c, v))
        count(c.bundle, *kept, &SourcePageShare::dropped, k);
    }
  }
  for (std::size_t k = 0; k < shared_victims.size(); ++k) {
    const SharedPressureVictim& v = shared_victims[k];
    if (storage.is_live_shared_prefix(v.owner))
      count(storage.shared_prefix(v.owner.slot).bundle, KvPlaneBounds{0, 0}, &SourcePageShare::whole,
            victims.size() + k);
  }
  return shares;
}

// Sums the shared pages that would belong to the source alone once the chosen victims are gone. In
// `removal`, 1 takes a victim whole, 2 applies only its drops, and any other value leaves it as it
// is; victims beyond the end of `removal` stay too.
SourceExclusivePages source_pages_left_by_victims(const SequenceStorage& storage,
                                                  const PrivateContinuation& source,
                                                  std::span<const SourcePageShare> shares,
                                                  std::span<const std::uint8_t> removal) {
  SourceExclusivePages out;
  const SequenceStorageStores& stores = storage.stores();
  for (const SourcePageShare& share : shares) {
    std::uint64_t removed = 0;
    for (std::size_t k = 0; k < removal.size() && k < share.whole.size(); ++k) {
      if (removal[k] == 1) removed += share.whole[k];
      if (removal[k] == 2) removed += share.dropped[k];
    }
    // The one reference left must be the source's own. With 3 references and two victims holding
    // one each, removing both gives 2 + 1 = 3 and the page counts; removing one gives 2, and it
    // stays shared.
    if (removed + 1 != share.references) continue;
    const KvAddressSpaceTable& table = share.backend ? *stores.backend_kv : *stores.main_kv;
    const LogicalKvPageSlot& page = table.page_store().slot(
        table.page_at(share.backend ? source.bundle.backend : source.bundle.main, share.index));
    std::uint32_t& units = share.backend ? out.units.backend_kv_pages : out.units.main_kv_pages;
    std::uint32_t& device = share.backend ? out.footprint.backend_kv_pages : out.footprint.main_kv_pages;
    // The units count each page once, wherever its copies are, while the footprint counts a Device
    // page only if a Device copy exists. A page held only on Host thus adds a unit but no Device
    // footprint.
    ++units;
    if (page.device_present) ++device;
    if (page.host_present) {
      const std::uint64_t bytes = host_replica_page_bytes(stores.host_kv_extents, page.host_replica);
      out.units.host_kv_bytes += bytes;
      out.footprint.host_kv_bytes += bytes;
    }
  }
  return out;
}

// True only if every resource fits on its own; a surplus in one does not make up for a shortage in
// another.
bool fits_after_release(const ContextResources& need, const ContextResources& used,
                        const ContextResources& released, const ContextResources& capacity) {
  auto fits = [](std::uint64_t n, std::uint64_t u, std::uint64_t r, std::uint64_t c) {
    // The release is capped at the use, so a larger release gives zero instead of wrapping around.
    // Testing n <= c first keeps c - n from wrapping as well. With need 3, used 10 and capacity 9,
    // a release of 4 leaves 6 and fits, while a release of 3 leaves 7 and does not.
    const std::uint64_t left = u - std::min(u, r);
    return n <= c && left <= c - n;
  };
  return fits(need.lanes, used.lanes, released.lanes, capacity.lanes) &&
         fits(need.state_images, used.state_images, released.state_images, capacity.state_images) &&
         fits(need.main_kv_pages, used.main_kv_pages, released.main_kv_pages, capacity.main_kv_pages) &&
         fits(need.backend_kv_pages, used.backend_kv_pages, released.backend_kv_pages,
              capacity.backend_kv_pages) &&
         fits(need.host_state_images, used.host_state_images, released.host_state_images,
              capacity.host_state_images) &&
         fits(need.host_kv_bytes, used.host_kv_bytes, released.host_kv_bytes, capacity.host_kv_bytes);
}

// How many pages of each plane remain after the victim's drops, or the default bounds when it has
// none. Absent when a State action targets an image that a drop takes away, or when the drops
// cannot be projected on the owner as it is now.
std::optional<KvPlaneBounds> pressure_victim_kept_pages(const SequenceStorage& storage,
                                                        const PrivateContinuation& c, const PressureVictim& v) {
  if (v.checkpoint_drops.empty()) return KvPlaneBounds{};
  for (const CheckpointKey& key : v.checkpoint_drops) {
    for (const std::uint8_t kind : v.state_actions) {
      if (!state_action_survives_drop(kind, key)) return std::nullopt;
    }
  }
  const std::optional<CheckpointDropProjection> drop =
      project_checkpoint_drop(storage, c, v.checkpoint_drops, host_page_bytes(storage));
  if (!drop) return std::nullopt;
  return KvPlaneBounds{drop->main_pages_kept, drop->backend_pages_kept};
}

// Adds up what the victims free and what Host room they need, changing nothing. Code 2 refuses a
// list that is malformed or contradicts itself, code 1 a victim whose present state does not allow
// the action. The first refusal ends the walk.
PressureVictimEffect project_pressure_victims(const SequenceStorage& storage,
                                              std::span<const PressureVictim> victims,
                                              std::optional<std::uint32_t> protected_slot,
                                              const KvSourcePages& source) {
  PressureVictimEffect out;
  const auto refuse = [&](std::uint8_t code) {
    // Sums from earlier victims stay in the result, so the amounts are partial once a code is set.
    out.code = code;
    return out;
  };
  for (std::size_t k = 0; k < victims.size(); ++k) {
    const PressureVictim& v = victims[k];
    const std::uint32_t slot = v.owner.slot;
    // The slot range is tested before the slot is used to look up a header or continuation.
    if (v.disposition > 3 || slot >= storage.config().private_capacity) return refuse(2);
    // A KV action on nothing.
    if ((v.disposition == 0 && v.kv_pages == 0 && v.backend_kv_pages == 0) ||
        (v.disposition == 2 && v.kv_pages == 0))
      return refuse(2);
    if (protected_slot && slot == *protected_slot) return refuse(2);
    // Each victim is projected against the unchanged stores, so naming a slot twice would count
    // the same pages twice.
    for (std::size_t j = 0; j < k; ++j) {
      if (victims[j].owner.slot == slot) return refuse(2);
    }
    if (!storage.is_live_private_continuation(v.owner) ||
        storage.private_header(slot).state != SlotState::retained) {
      return refuse(1);
    }
    const PrivateContinuation& c = storage.continuation(slot);
    if (v.disposition == 1) {
      // Removing the owner whole already takes its images and checkpoints, so separate actions on
      // them contradict it.
      if (!v.state_actions.empty() || !v.checkpoint_drops.empty()) return refuse(2);
      if (!storage.is_continuation_releasable(slot)) return refuse(1);
      out.released = add_context_resources(out.released, storage.sequence_owner_resources(c));
      continue;
    }
    // Drops cut the KV spaces back: the other actions stay within the
    // pages kept, and act on no image a drop takes away.
    KvPlaneBounds kept_pages;
    if (!v.checkpoint_drops.empty()) {
      for (const CheckpointKey& key : v.checkpoint_drops) {
        for (const std::uint8_t kind : v.state_actions) {
          if (!state_action_survives_drop(kind, key)) return refuse(2);
        }
      }
      const std::optional<CheckpointDropProjection> drop =
          project_checkpoint_drop(storage, c, v.checkpoint_drops, host_page_bytes(storage));
      if (!drop) return refuse(1);
      out.released = add_context_resources(out.released, drop->freed);
      kept_pages = {drop->main_pages_kept, drop->backend_pages_kept};
    } else if (v.disposition == 3 && v.state_actions.empty()) {
      // Disposition 3 has no KV part; without drops or State actions nothing would be left to do.
      return refuse(2);
    }
    if (!v.state_actions.empty()) {
      const std::optional<PressureStateEffect> effect = check_pressure_state_actions(storage, c, v.state_actions);
      if (!effect) return refuse(1);
      out.released = add_context_resources(out.released, effect->released);
      out.required = add_context_resources(out.required, effect->required);
    }
    // Leaves before the KV test, so an owner whose KV cannot be acted on may still give up State
    // images or checkpoints.
    if (v.disposition == 3) continue;
    if (!owner_kv_actionable(storage, c.bundle)) return refuse(1);
    if (v.disposition == 2) {
      const OwnerKvActions releases = plan_owner_kv_releases(storage, c.bundle, kept_pages, v.kv_pages);
      // Only an empty plan is refused; one that finds fewer pages than asked counts with the bytes
      // it does free.
      if (releases.empty()) return refuse(1);
      out.released.host_kv_bytes += releases.host_bytes;
      continue;
    }
    const OwnerKvActions moves = plan_owner_kv_moves(
        storage, c.bundle, kept_pages, {v.kv_pages, v.backend_kv_pages}, source, v.kv_host_bytes);
    // A move frees a Device page but takes Host room, so it enters both sums. Host bytes freed and
    // Host bytes needed are kept apart instead of being netted.
    const KvHostMoveSize size = size_owner_kv_actions(storage, moves);
    out.released.main_kv_pages += size.device_pages;
    out.released.backend_kv_pages += size.backend_device_pages;
    out.released.host_kv_bytes += size.host_release_bytes;
    out.required.host_kv_bytes += moves.host_bytes;
  }
  return out;
}

// Fixes the moves of every disposition 0 owner before any owner is changed, so that one owner's
// releases cannot alter what is chosen for the next. An older plan is discarded first, and
// issue_pressure_owner_moves ends the process if it finds no plan.
void plan_pressure_owner_kv(const SequenceStorage& storage, std::span<PressureOwnerWork> owners,
                            const KvSourcePages& source) {
  for (PressureOwnerWork& owner : owners) {
    owner.planned_moves.reset();
    if (owner.disposition != 0 || owner.committed) continue;
    if (!storage.is_live_private_continuation(owner.handle)) release_changed();
    const PrivateContinuation& c = storage.continuation(owner.handle.slot);
    // The temporary victim carries no page counts, because the kept bounds depend only on the
    // State actions and the drops.
    const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(
        storage, c,
        PressureVictim{owner.handle, owner.disposition, owner.state_actions, owner.checkpoint_drops});
    if (!kept) release_changed();
    check_owner_kv(storage, c.bundle, "pressure owner has no KV address space",
                   "pressure owner has no Backend KV address space");
    owner.planned_moves = plan_owner_kv_moves(
        storage, c.bundle, *kept, {owner.kv_pages, owner.backend_kv_pages}, source, owner.kv_host_bytes);
  }
}

// Runs after the planning and before the moves are issued. It also builds the State transfers, one
// per State action, whose number the issuing phase checks.
void release_pressure_owner_host_copies(SequenceStorage& storage, std::span<PressureOwnerWork> owners) {
  StateImageStore& images = *storage.stores().state_images;
  // The Host copies that go come back first, so that the moves can take
  // their room; their Device copies stay, so an abort loses nothing.
  for (PressureOwnerWork& owner : owners) {
    if (owner.disposition == 1 || owner.committed) continue;
    if (!storage.is_live_private_continuation(owner.handle)) release_changed();
    const PrivateContinuation& c = storage.continuation(owner.handle.slot);
    KvPlaneBounds kept_pages;  // what its drops keep, which bounds its Host releases
    if (!owner.checkpoint_drops.empty()) {
      const std::optional<CheckpointDropProjection> drop =
          project_checkpoint_drop(storage, c, owner.checkpoint_drops, host_page_bytes(storage));
      if (!drop) release_changed();
      kept_pages = {drop->main_pages_kept, drop->backend_pages_kept};
    }
    if (!owner.state_actions.empty()) {
      // The actions are checked again against the owner as it is now, before any of its duplicates
      // is released.
      if (!check_pressure_state_actions(storage, c, owner.state_actions)) release_changed();
      owner.state_transfers = build_pressure_state_transfers(c, owner.state_actions);
      release_pressure_state_duplicates(images, owner.state_transfers);
      owner.host_states_released = released_state_duplicates(owner.state_transfers);
    }
    if (owner.disposition == 0) {
      // The plan stays in the record, since issue_pressure_owner_moves still has to take it.
      release_planned_kv_host_copies(storage, c.bundle, owner.planned_moves, owner.main_kv, owner.backend_kv);
      continue;
    }
    if (owner.disposition != 2) continue;
    check_owner_kv(storage, c.bundle, "pressure Host release owner has no KV bundle",
                   "pressure Host Backend KV release has no typed store");
    // Unlike the moves, these releases are planned here, at the moment they are made, within the
    // pages the drops keep.
    release_owner_kv_host_copies(storage, c.bundle,
                                 plan_owner_kv_releases(storage, c.bundle, kept_pages, owner.kv_pages),
                                 owner.main_kv, owner.backend_kv);
  }
}

// Returns whether anything was put on the transfer stream, so false means there are no copies to
// wait for.
bool issue_pressure_owner_moves(SequenceStorage& storage, const PressureStreams& streams,
                                std::span<PressureOwnerWork> owners) {
  StateImageStore& images = *storage.stores().state_images;
  const cudaStream_t transfer = streams.transfer;
  bool ordered = false;
  bool issued = false;
  // The streams are ordered at most once for all owners, and only when a first copy is about to be
  // issued; a list without copies causes no synchronization.
  const auto order = [&] {
    if (!ordered) order_pressure_copies(streams);
    ordered = true;
  };
  for (PressureOwnerWork& owner : owners) {
    if (owner.committed) continue;  // released ahead of the moves
    if (!storage.is_live_private_continuation(owner.handle)) changed();
    if (owner.state_transfers.size() != owner.state_actions.size())
      throw std::logic_error("pressure State bookkeeping is not action aligned");
    try {
      // Only operation 2 copies an image. The other State operations need neither the State slots
      // nor the stream ordering.
      const bool moves_state =
          std::any_of(owner.state_transfers.begin(), owner.state_transfers.end(),
                      [](const PressureStateTransfer& r) { return pressure_state_operation(r.kind) == 2; });
      if (moves_state) {
        if (storage.stores().state_slots == nullptr) changed();
        order();
        issue_pressure_state_moves(images, storage.stores().host_states, *storage.stores().state_slots,
                                   owner.state_transfers, transfer);
        issued = true;
      }
      if (owner.disposition != 0) continue;
      const PrivateContinuation& c = storage.continuation(owner.handle.slot);
      check_owner_kv(storage, c.bundle, "pressure owner has no KV address space",
                     "pressure owner has no Backend KV address space");
      // Planned before the first victim changed.
      if (!owner.planned_moves) std::terminate();
      // Taken out of the record and reset, so a plan cannot be issued twice.
      OwnerKvActions moves = std::move(*owner.planned_moves);
      owner.planned_moves.reset();
      // A plan with no Host bytes copies nothing but is still issued, so that its other actions
      // reach the commit.
      const bool copies = moves.host_bytes != 0;
      if (copies) order();
      issue_owner_kv_moves(storage, c.bundle, std::move(moves), owner.main_kv, owner.backend_kv, transfer);
      issued = issued || copies;
    } catch (...) {
      // The Host arena or state pool cannot hold the copies after all: the
      // plan does not hold, and its move is not replaced by another action.
      give_up_pressure_copies(storage, transfer, owner.main_kv, owner.backend_kv, owner.state_transfers);
      // Only the failing owner has been given up here. Owners handled before it keep their
      // transfers and reservations until abort_pressure_owner_work gives those back.
      throw;
    }
  }
  return issued;
}

// Publishes the issued work of each owner and returns the pages moved by disposition 0 owners.
// Failures end the process, since owners committed earlier in the loop cannot be taken back.
MovedKvPages commit_pressure_owner_work(SequenceStorage& storage,
                                        std::span<PressureOwnerWork> owners) noexcept {
  MovedKvPages moved;
  for (PressureOwnerWork& owner : owners) {
    // Those that go whole went, and the drops were applied, ahead of the
    // moves.
    if (owner.committed) continue;
    // Owners that go whole must already be marked committed, and drops must already be applied.
    // Going on otherwise would publish the remaining actions on an owner that still has the pages
    // its drops were to remove.
    if (owner.disposition == 1 || (!owner.checkpoint_drops.empty() && !owner.drops_applied)) std::terminate();
    const MovedKvPages pages =
        commit_pressure_copies(storage, owner.state_transfers, owner.main_kv, owner.backend_kv);
    // A disposition 2 owner is committed in the same way, but what it returns is not counted as
    // moved.
    if (owner.disposition == 0) moved += pages;
    try {
      // Checked when prepared; nothing else changed the owner since.
      if (!owner.state_actions.empty())
        storage.bind_continuation_hidden(storage.continuation(owner.handle.slot));
    } catch (...) {
      std::terminate();
    }
    // Lets a repeated call pass over this owner instead of publishing it again.
    owner.committed = true;
  }
  return moved;
}

// Gives back the reservations and transfers of every owner in the list. It passes no stream and so
// does not wait: copies already issued must have finished before the call, or they would write
// into Host room that has been handed back.
void abort_pressure_owner_work(SequenceStorage& storage, std::span<PressureOwnerWork> owners) noexcept {
  for (PressureOwnerWork& owner : owners)
    give_up_pressure_copies(storage, nullptr, owner.main_kv, owner.backend_kv, owner.state_transfers);
}

}  // namespace drelix::models::qwen3_5
