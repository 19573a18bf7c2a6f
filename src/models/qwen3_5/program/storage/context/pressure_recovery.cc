/*
 * Works in two passes over the owners. The first projects every target's image and KV actions into
 * the scratches, and the second lists each owner's checkpoints, prices their restores and appends
 * alternatives and impacts to the result. The passes must not be merged: owners can share pages
 * and images, so a restore is priced correctly only after the whole plan is projected. A false
 * from any helper ends the assessment and leaves partial output behind.
 */
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/storage/context/checkpoint_recovery.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::size_t kRequirementItems = 3;  // StateImage, Main KV, Backend KV

// The context handed through all helpers. `work` refers to the caller's result and only grows
// here; run_counter starts at 1 because run id 0 means that a page belongs to no planned run.
struct Assessment {
  const SequenceStorage& storage;
  PressurePageScratch& pages;
  PressureRecoveryScratch& scratch;
  std::uint64_t& work;
  std::uint64_t run_counter = 1;
};

// Where the StateImage a state action names would live; false when the
// action names no image of this owner or disagrees with an earlier one.
bool project_state_action(Assessment& a, const PrivateContinuation* c, const SharedPrefix* s, std::uint8_t kind) {
  StateImageHandle image;
  if (kind >= 1 && kind <= 3 && c != nullptr) {
    image = c->primary;
  } else if (kind >= 4 && kind <= 6 && c != nullptr && c->rewrite_present) {
    image = c->rewrite;
  } else if (kind >= 7 && kind <= 9 && s != nullptr) {
    image = s->checkpoint;
  } else {
    return false;
  }
  // Within each group of three kinds the last one keeps the Device copy: kind 5 gives 5 % 3 = 2
  // and leaves the rewrite image on the Host, kind 6 gives 0 and leaves it on the Device.
  const std::uint8_t on_device = kind % 3 == 0 ? 1 : 0;
  // A repeated action on the same image is accepted when it agrees and adds no second entry, so
  // each image has one planned location.
  for (const PressureRecoveryScratch::State& state : a.scratch.states) {
    if (state.image == image) return state.on_device == on_device && state.on_host == 1 - on_device;
  }
  if (a.scratch.states.size() >= a.scratch.state_capacity)
    throw std::logic_error("pressure recovery State scratch is undersized");
  a.scratch.states.push_back({image, on_device, static_cast<std::uint8_t>(1 - on_device)});
  return true;
}

bool project_owner_target(Assessment& a, const PrivateContinuation* c, const SharedPrefix* s,
                          const PressureRecoveryTarget* target) {
  // Evicting a whole owner projects no locations; its checkpoints are marked as not surviving
  // later, in append_owner_impacts.
  if (target == nullptr || target->evicts_whole_owner != 0) return true;
  for (const std::uint8_t kind : target->state_actions) {
    if (!project_state_action(a, c, s, kind)) return false;
  }
  // Exactly one of c and s is set by the callers, so s can be dereferenced whenever c is null.
  const KvAddressBundle& bundle = c != nullptr ? c->bundle : s->bundle;
  if (!bundle.present) return false;
  const SequenceStorageStores& stores = a.storage.stores();
  // Any Main action needs the Main table, even one of kind None, whereas the Backend loop below
  // tolerates empty None actions without a table.
  for (const PressureKvAction& action : target->main_actions) {
    if (stores.main_kv == nullptr ||
        !project_pressure_kv_action(a.pages, *stores.main_kv, bundle.main, action, a.run_counter))
      return false;
  }
  for (const PressureKvAction& action : target->backend_actions) {
    if (stores.backend_kv == nullptr) {
      if (action.kind != PressureKvKind::None || action.page_count != 0) return false;
      continue;
    }
    // A bundle without Backend space passes nullopt on, which project_pressure_kv_action refuses
    // for every kind but None.
    const std::optional<KvAddressSpaceHandle> space =
        bundle.has_backend ? std::optional(bundle.backend) : std::nullopt;
    if (!project_pressure_kv_action(a.pages, *stores.backend_kv, space, action, a.run_counter)) return false;
  }
  return true;
}

// Like the restore requirement of one address space, but reading where the
// plan leaves each page. False when a page would be on neither side.
bool append_projected_kv_restore_requirement(Assessment& a, std::vector<ContextTransfer>& items,
                                             const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                                             std::uint32_t n, ContextResourceClass resource_class) {
  // Needing no pages succeeds before the space is checked, so the handle may be anything in that
  // case.
  if (n == 0) return true;
  if (!table.is_live(space) || table.mapped_pages(space) < n) return false;
  const LogicalKvPageStore& store = table.page_store();
  std::uint32_t restored = 0;
  std::uint32_t runs = 0;
  // The last restored page of the current run and its run id.
  bool in_run = false;
  LogicalKvPageHandle previous{};
  std::uint64_t previous_run = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    ++a.work;
    const PressurePageResidency r = a.pages.residency(store, page);
    // A page that stays on the Device needs no transfer, but it ends the current run, so Host
    // pages on either side of it count as separate runs.
    if (r.on_device != 0) {
      in_run = false;
      continue;
    }
    if (r.on_host == 0) return false;
    bool continues = false;
    if (in_run) {
      // Pages moved out by the same planned action share a nonzero run id and are taken as
      // contiguous, since they have no planned Host position to compare.
      if (r.run_id != 0 && r.run_id == previous_run) {
        continues = true;
      } else {
        const LogicalKvPageSlot& before = store.slot_at(previous.slot);
        const LogicalKvPageSlot& here = store.slot_at(page.slot);
        // Otherwise two pages continue a run only if their existing Host replicas lie side by side
        // in one extent. Ordinals 4, 5 and 9 give 3 restored pages in 2 runs: 5 follows 4, while 9
        // starts anew.
        continues = before.host_present && here.host_present && before.host_replica.extent == here.host_replica.extent &&
                    before.host_replica.page_ordinal + 1 == here.host_replica.page_ordinal;
      }
    }
    if (!continues) ++runs;
    ++restored;
    in_run = true;
    previous = page;
    previous_run = r.run_id;
  }
  // With every page on the Device no item is added, so the alternative carries no empty transfer.
  if (restored == 0) return true;
  if (items.size() >= kRequirementItems) throw std::logic_error("checkpoint recovery requirement capacity exceeded");
  items.push_back(make_kv_transfer_work(resource_class, TransferDirection::HostToDevice,
                                        make_host_kv_page_layout(store.cache().geometry()), restored, runs));
  return true;
}

// The restore of one surviving checkpoint after the plan; none when it
// cannot be restored then.
std::optional<RecoveryAlternative> projected_restore(Assessment& a, const KvAddressBundle& bundle,
                                                     const PressureRecoveryScratch::Checkpoint& entry) {
  const SequenceStorageStores& stores = a.storage.stores();
  std::uint8_t on_device = 0;
  std::uint8_t on_host = 0;
  const auto state = std::find_if(a.scratch.states.begin(), a.scratch.states.end(),
                                  [&](const PressureRecoveryScratch::State& s) { return s.image == entry.image; });
  // The plan's location takes precedence over the image's present one; the store is asked only
  // about images that no action touched.
  if (state != a.scratch.states.end()) {
    on_device = state->on_device;
    on_host = state->on_host;
  } else {
    if (stores.state_images == nullptr || !stores.state_images->is_live(entry.image)) return std::nullopt;
    const std::uint8_t replicas = stores.state_images->replica_state(entry.image);
    // The replica state is read as 1 for Device only, 2 for Host only and 3 for both.
    on_device = replicas == 1 || replicas == 3 ? 1 : 0;
    on_host = replicas == 2 || replicas == 3 ? 1 : 0;
  }
  std::vector<ContextTransfer> items;
  items.reserve(kRequirementItems);
  if (on_device == 0) {
    if (on_host == 0 || stores.host_states == nullptr || stores.state_slots == nullptr) return std::nullopt;
    items.push_back(
        make_state_transfer_work(stores.state_slots->host_layout_, TransferDirection::HostToDevice, false));
  }
  // The Main table is required even if the checkpoint counts no Main pages, while Backend is
  // looked at only when its page count is nonzero.
  if (stores.main_kv == nullptr ||
      !append_projected_kv_restore_requirement(a, items, *stores.main_kv, bundle.main,
                                               entry.summary.main_kv_pages, ContextResourceClass::MainKv))
    return std::nullopt;
  if (entry.summary.backend_kv_pages != 0) {
    if (!bundle.has_backend || stores.backend_kv == nullptr ||
        !append_projected_kv_restore_requirement(a, items, *stores.backend_kv, bundle.backend,
                                                 entry.summary.backend_kv_pages, ContextResourceClass::BackendKv))
      return std::nullopt;
  }
  // Restoring the checkpoint itself leaves nothing to recompute, hence the empty prefill work.
  return make_recovery_alternative(items, PrefillWork{});
}

// Lists the owner's checkpoints into the checkpoint scratch; false when its
// records disagree with its summary.
bool list_checkpoints(Assessment& a, const PrivateContinuation* c, const SharedPrefix* s) {
  std::vector<PressureRecoveryScratch::Checkpoint>& out = a.scratch.checkpoints;
  out.clear();
  if (s != nullptr) {
    if (a.scratch.checkpoint_capacity < 1) throw std::logic_error("pressure recovery shared scratch is undersized");
    out.push_back({a.storage.shared_prefix_summary(*s).checkpoint, s->checkpoint, 1, std::nullopt});
    return true;
  }
  const ContinuationSummary summary = a.storage.summarize_continuation(*c);
  if (summary.rewrite && !c->rewrite_present) return false;
  // Summary and record anchors are paired by index below, so their lengths have to match first.
  if (summary.long_anchors.size() != c->long_anchors.size()) return false;
  const std::size_t count = (summary.endpoint ? 1 : 0) + (summary.rewrite ? 1 : 0) + summary.long_anchors.size();
  // Checked before anything is appended, so the list is never left half filled by this error and
  // stays within its reserved size.
  if (count > a.scratch.checkpoint_capacity)
    throw std::logic_error("pressure recovery checkpoint scratch is undersized");
  if (summary.endpoint) out.push_back({*summary.endpoint, c->primary, 1, std::nullopt});
  if (summary.rewrite) out.push_back({*summary.rewrite, c->rewrite, 1, std::nullopt});
  for (std::size_t i = 0; i < c->long_anchors.size(); ++i)
    out.push_back({summary.long_anchors[i], c->long_anchors[i].image, 1, std::nullopt});
  return true;
}

bool append_owner_impacts(Assessment& a, const PressureRecoveryOwner& owner, std::uint32_t prefill_chunk,
                          PressureRecoveryResult& out) {
  // Only the slot is used for the lookup; the handle's liveness was established by
  // assess_pressure_recovery in the first pass.
  const PrivateContinuation* c = owner.private_owner ? &a.storage.continuation(owner.private_owner->slot) : nullptr;
  const SharedPrefix* s = owner.shared_owner ? &a.storage.shared_prefix(owner.shared_owner->slot) : nullptr;
  const KvAddressBundle& bundle = c != nullptr ? c->bundle : s->bundle;
  if (!bundle.present || !list_checkpoints(a, c, s)) return false;
  std::vector<PressureRecoveryScratch::Checkpoint>& entries = a.scratch.checkpoints;
  const PressureRecoveryTarget* target = owner.target;
  for (PressureRecoveryScratch::Checkpoint& e : entries) {
    const bool dropped = target != nullptr && (target->evicts_whole_owner != 0 ||
                                               std::find(target->drops.begin(), target->drops.end(),
                                                         e.summary.key) != target->drops.end());
    e.survives = dropped ? 0 : 1;
  }
  // Ordering by frontier first lets the loop below find every possible starting point among the
  // entries before the goal. Kind and ordinal make the order of equal frontiers deterministic.
  // Each entry carries its own image because positions no longer match the owner's records
  // afterwards.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return std::tuple(x.summary.key.frontier, x.summary.key.kind, x.summary.key.ordinal) <
           std::tuple(y.summary.key.frontier, y.summary.key.kind, y.summary.key.ordinal);
  });
  // All restores are computed before any alternative is built, since later goals reuse those of
  // earlier entries. A dropped checkpoint gets none and so cannot serve as a starting point
  // either.
  for (PressureRecoveryScratch::Checkpoint& e : entries) {
    e.restore = e.survives != 0 ? projected_restore(a, bundle, e) : std::nullopt;
    ++a.work;
  }
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // Each goal gets a consecutive block of alternatives: rebuild from the root, its own restore if
  // there is one, then one per restorable earlier entry. With three restorable checkpoints the
  // blocks hold 2, 3 and 4 alternatives and start at 0, 2 and 5. The root rebuild is
  // unconditional, so a dropped checkpoint still has a way back.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PressureRecoveryScratch::Checkpoint& goal = entries[i];
    const std::uint64_t first = out.alternatives.size();
    out.alternatives.push_back(make_recovery_alternative({}, goal.summary.rebuild_work));
    if (goal.restore) out.alternatives.push_back(*goal.restore);
    for (std::size_t j = 0; j < i; ++j) {
      const PressureRecoveryScratch::Checkpoint& from = entries[j];
      if (!from.restore || from.summary.key.frontier > goal.summary.key.frontier) continue;
      RecoveryAlternative alternative = *from.restore;
      // The copy keeps the transfers of the earlier checkpoint, and only its prefill is replaced
      // by the work between the two frontiers.
      alternative.prefill = checkpoint_rebuild_interval(from.summary.key.frontier, from.summary.rebuild_work,
                                                        goal.summary.key.frontier, goal.summary.rebuild_work,
                                                        prefill_chunk);
      out.alternatives.push_back(alternative);
    }
    const std::uint64_t count = out.alternatives.size() - first;
    // Impacts refer to their block by 32-bit offset and count, so both are tested before the
    // narrowing casts.
    if (first > kU32 || count > kU32) throw std::overflow_error("pressure recovery work is not representable");
    out.impacts.push_back({owner.claim_id, goal.summary.key, static_cast<std::uint32_t>(first),
                           static_cast<std::uint32_t>(count), goal.survives});
    ++a.work;
  }
  return true;
}

}  // namespace

// The requested limits are stored separately because reserve() may allocate more than asked; the
// size checks compare against these fields, not against the vectors' capacity.
PressureRecoveryScratch::PressureRecoveryScratch(std::size_t owners, std::size_t state_entries,
                                                 std::size_t checkpoint_entries)
    : owner_capacity(owners), state_capacity(state_entries), checkpoint_capacity(checkpoint_entries) {
  states.reserve(state_capacity);
  checkpoints.reserve(checkpoint_capacity);
}

bool project_pressure_kv_action(PressurePageScratch& pages, const KvAddressSpaceTable& table,
                                const std::optional<KvAddressSpaceHandle>& space, const PressureKvAction& action,
                                std::uint64_t& run_counter) {
  if (action.kind == PressureKvKind::None) return action.page_count == 0;
  if (!space || !table.is_live(*space) || action.page_count == 0) return false;
  const std::uint32_t mapped = table.mapped_pages(*space);
  // Subtracting after the first test avoids overflow in first_page + page_count. With 10 mapped
  // pages and first page 8, a count of 2 passes and 3 is refused. The loop bound below relies on
  // this.
  if (action.first_page > mapped || action.page_count > mapped - action.first_page) return false;
  const bool release = action.kind == PressureKvKind::ReleaseHost;
  // A release draws no run id, as its pages stay on the Device and need no restore transfer.
  const std::uint64_t run = release ? 0 : run_counter++;
  const LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = action.first_page; i < action.first_page + action.page_count; ++i) {
    // Two owners may act on a shared page if they agree; the page then keeps the run id of the
    // first action. After a refusal the pages decided so far stay decided until the next epoch.
    if (!pages.decide(store, table.page_at(*space, i), release ? 1 : 0, release ? 0 : 1, run)) return false;
  }
  return true;
}

bool assess_pressure_recovery(const SequenceStorage& storage, PressurePageScratch& pages,
                              std::span<const PressureRecoveryOwner> private_owners,
                              std::span<const PressureRecoveryOwner> shared_owners, std::uint32_t prefill_chunk,
                              PressureRecoveryScratch& scratch, PressureRecoveryResult& out) {
  out.alternatives.clear();
  out.impacts.clear();
  scratch.states.clear();
  scratch.checkpoints.clear();
  if (private_owners.size() + shared_owners.size() > scratch.owner_capacity)
    throw std::logic_error("pressure recovery owner scratch is undersized");
  // Has to precede the first projection, or decisions of the previous assessment would still be in
  // force.
  pages.begin_epoch();
  Assessment a{storage, pages, scratch, out.work};
  for (const PressureRecoveryOwner& owner : private_owners) {
    // Liveness is tested before the slot is used, so a stale handle cannot reach another owner
    // that now holds the slot.
    if (!owner.private_owner || !storage.is_live_private_continuation(*owner.private_owner)) return false;
    if (!project_owner_target(a, &storage.continuation(owner.private_owner->slot), nullptr, owner.target))
      return false;
  }
  for (const PressureRecoveryOwner& owner : shared_owners) {
    if (!owner.shared_owner || !storage.is_live_shared_prefix(*owner.shared_owner)) return false;
    if (!project_owner_target(a, nullptr, &storage.shared_prefix(owner.shared_owner->slot), owner.target))
      return false;
  }
  // Impacts come out in input order, private owners first, and by sorted checkpoint within each
  // owner.
  for (const auto* list : {&private_owners, &shared_owners}) {
    for (const PressureRecoveryOwner& owner : *list) {
      if (!append_owner_impacts(a, owner, prefill_chunk, out)) return false;
    }
  }
  return true;
}

}  // namespace drelix::models::qwen3_5
