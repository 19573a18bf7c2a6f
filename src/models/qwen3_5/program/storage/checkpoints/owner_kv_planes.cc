/*
 * Carries KV page actions for an owner through planning, sizing, preparation and commit, across
 * its Main address space and an optional Backend one. A plan holds one action list per plane, and
 * preparing it fills a KvPlaneWork per plane, in which action k and transfer k belong together
 * until the commit applies them. Host releases can be split off a plan and prepared first; the
 * moves then line up behind them in the same work. Both planes use the same Host extent store.
 */
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

[[noreturn]] void no_backend_store() { throw std::logic_error("pressure KV action has no typed address space"); }

// Builds a plane's transfer records, then prepares each (kind 3 releases its
// Host copies first).
// The records already in `work` (an owner's Host releases) stay ahead.
void prepare_plane(KvAddressSpaceTable& table, HostKvExtentStore* extents, const KvAddressSpaceHandle& space,
                   std::vector<PressureKvAction> actions, KvPlaneWork& work, cudaStream_t stream) {
  // Actions and transfers are matched by index alone, so unequal lengths would pair an action with
  // the wrong transfer.
  if (work.actions.size() != work.transfers.size()) std::terminate();
  // Marks where this call's entries begin. With 2 releases already in the work and 3 new actions,
  // the loop below runs from 2 to 4 and does not prepare the releases twice.
  const std::size_t first = work.actions.size();
  std::vector<PressureKvTransfer> records;
  // Built into a local list, so a throw here leaves the work as it was.
  build_pressure_kv_transfers(table, space, actions, records);
  work.actions.insert(work.actions.end(), actions.begin(), actions.end());
  for (PressureKvTransfer& r : records) work.transfers.push_back(std::move(r));
  // All records are in the work before the first is prepared, so after a throw midway the caller
  // still holds those that were prepared.
  for (std::size_t k = first; k < work.actions.size(); ++k) {
    release_pressure_host_duplicates(table, extents, space, work.actions[k], work.transfers[k]);
    prepare_pressure_kv_transfer(table, extents, space, work.actions[k], work.transfers[k], stream);
  }
}

void prepare_planes(SequenceStorage& storage, const KvAddressBundle& bundle, OwnerKvActions actions,
                    KvPlaneWork& main, KvPlaneWork& backend, cudaStream_t stream) {
  const SequenceStorageStores& stores = storage.stores();
  prepare_plane(*stores.main_kv, stores.host_kv_extents, bundle.main, std::move(actions.main), main, stream);
  // An empty Backend list is normal for an owner with Main pages only, so it returns before the
  // Backend is required to exist.
  if (actions.backend.empty()) return;
  if (!bundle.has_backend || stores.backend_kv == nullptr) no_backend_store();
  prepare_plane(*stores.backend_kv, stores.host_kv_extents, bundle.backend, std::move(actions.backend), backend,
                stream);
}

std::uint32_t commit_plane(LogicalKvPageStore& pages, HostKvExtentStore* extents, KvPlaneWork& work) noexcept {
  for (std::size_t k = 0; k < work.actions.size(); ++k)
    commit_pressure_kv_action(pages, extents, work.actions[k], work.transfers[k]);
  // The actions stay, because the count below reads them. With transfers gone and actions left,
  // the work cannot go through prepare_plane again as it is: the length check there would end the
  // process.
  work.transfers.clear();
  // The pages copied to Host: a page that gives up its Device copy beside
  // a Host copy it had, or a Host copy released, moved nothing.
  std::uint32_t moved = 0;
  // A MoveToHost of 4 pages beside a ReleaseHost of 2 gives 4.
  for (const PressureKvAction& a : work.actions)
    if (a.kind == PressureKvKind::MoveToHost) moved += a.page_count;
  return moved;
}

}  // namespace

// Planning and size_owner_kv_move ask this first and then use the stores without further null
// checks. A missing Backend store matters only if the bundle has a Backend space.
bool owner_kv_actionable(const SequenceStorage& storage, const KvAddressBundle& bundle) noexcept {
  const SequenceStorageStores& stores = storage.stores();
  return stores.host_kv_extents != nullptr && stores.main_kv != nullptr && bundle.present &&
         (!bundle.has_backend || stores.backend_kv != nullptr);
}

KvSourcePages materialization_source_pages(const SequenceStorage& storage,
                                           std::optional<std::uint32_t> private_slot,
                                           std::optional<std::uint32_t> shared_slot,
                                           std::uint32_t resume_frontier) {
  KvSourcePages out;
  // The private slot wins when both are given, and one outside the private capacity falls through
  // to the shared slot. The bundle pointer refers into the storage and owns nothing, so it is good
  // only while that entry stays in place.
  if (private_slot && *private_slot < storage.config().private_capacity) {
    out.bundle = &storage.continuation(*private_slot).bundle;
  } else if (shared_slot && *shared_slot < storage.config().shared_capacity) {
    out.bundle = &storage.shared_prefix(*shared_slot).bundle;
  } else {
    return out;
  }
  const std::uint32_t t = resume_frontier;
  const DecodeBackend decode = storage.config().decode_backend;
  out.main_tokens = t;
  // For mtp the Backend is one token behind Main: a frontier of 129 gives 129 Main and 128 Backend
  // tokens, which plan_owner_kv_moves turns into 3 and 2 pages. Zero is handled apart because t -
  // 1 would wrap.
  out.backend_tokens =
      decode == DecodeBackend::mtp ? (t == 0 ? 0 : t - 1) : (decode == DecodeBackend::dflash ? t : 0);
  return out;
}

// Moves the ReleaseHost actions of both planes into the result and leaves the others here, each
// list in its old order. A second call therefore finds no releases.
OwnerKvActions OwnerKvActions::take_host_releases() {
  OwnerKvActions releases;
  const auto split = [](std::vector<PressureKvAction>& from, std::vector<PressureKvAction>& to) {
    std::vector<PressureKvAction> rest;
    for (const PressureKvAction& a : from) (a.kind == PressureKvKind::ReleaseHost ? to : rest).push_back(a);
    // Assigned only after the loop, which is still walking the old list.
    from = std::move(rest);
  };
  split(main, releases.main);
  split(backend, releases.backend);
  return releases;
}

OwnerKvActions plan_owner_kv_moves(const SequenceStorage& storage, const KvAddressBundle& bundle,
                                   const KvPlaneBounds& kept, const KvPlaneBounds& max_pages,
                                   const KvSourcePages& source, std::uint64_t host_release_bytes) {
  OwnerKvActions out;
  // A bundle that cannot be acted on yields an empty plan rather than an error.
  if (!owner_kv_actionable(storage, bundle)) return out;
  const SequenceStorageStores& stores = storage.stores();
  // Describes the pages of the resume source in one plane, for the planner to take into account. A
  // source without a bundle, or without a Backend when that plane is asked for, gives nothing.
  const auto reused = [&](const KvAddressSpaceTable& table,
                          bool backend) -> std::optional<KvSourceProtection> {
    if (source.bundle == nullptr || !source.bundle->present || (backend && !source.bundle->has_backend))
      return std::nullopt;
    const std::uint32_t tokens = backend ? source.backend_tokens : source.main_tokens;
    // Rounds up so that a partly reused page counts as a whole one: 65 tokens give (65 + 63) / 64
    // = 2 pages, 64 give 1.
    return KvSourceProtection{&table, backend ? source.bundle->backend : source.bundle->main,
                              (tokens + 63) / 64};
  };
  // The Host bytes still to free pass from the Main plane to the Backend.
  std::uint64_t wanted = host_release_bytes;
  out.main = plan_kv_host_pressure_actions(*stores.main_kv, *stores.host_kv_extents, bundle.main, wanted,
                                           out.host_bytes, kept.main, max_pages.main,
                                           reused(*stores.main_kv, false));
  if (bundle.has_backend) {
    // The Backend call gets its own counter, so the Main plane's bytes are added to and not handed
    // in as its output.
    std::uint64_t bytes = 0;
    out.backend = plan_kv_host_pressure_actions(*stores.backend_kv, *stores.host_kv_extents, bundle.backend,
                                                wanted, bytes, kept.backend, max_pages.backend,
                                                reused(*stores.backend_kv, true));
    out.host_bytes += bytes;
  }
  return out;
}

OwnerKvActions plan_owner_kv_releases(const SequenceStorage& storage, const KvAddressBundle& bundle,
                                      const KvPlaneBounds& kept, std::uint32_t max_pages) {
  OwnerKvActions out;
  if (!owner_kv_actionable(storage, bundle)) return out;
  const SequenceStorageStores& stores = storage.stores();
  const HostKvExtentStore& extents = *stores.host_kv_extents;
  // The Host bytes of `max_pages` Main pages, taken from the Main plane
  // first; the Backend plane gives what the Main one left.
  const std::uint64_t stride = pressure_host_page_bytes(extents, stores.main_kv->page_store());
  // Saturating, so a very large page limit asks for the maximum instead of a small wrapped number.
  // With 3 pages of 1000 bytes and 2000 freed in Main, 1000 are left for the Backend, which is
  // asked in bytes and not in pages.
  std::uint64_t wanted = runtime::saturating_mul(max_pages, stride);
  out.main =
      plan_kv_host_release_bytes(*stores.main_kv, extents, bundle.main, wanted, out.host_bytes, kept.main);
  // The Backend is left alone once Main has met the whole amount. plan_owner_kv_moves does visit
  // it with nothing left to free, as its plan also covers pages leaving the Device.
  if (bundle.has_backend && wanted != 0) {
    std::uint64_t bytes = 0;
    out.backend =
        plan_kv_host_release_bytes(*stores.backend_kv, extents, bundle.backend, wanted, bytes, kept.backend);
    out.host_bytes += bytes;
  }
  return out;
}

KvHostMoveSize size_owner_kv_move(const SequenceStorage& storage, const KvAddressBundle& bundle) noexcept {
  if (!owner_kv_actionable(storage, bundle)) return {};
  const SequenceStorageStores& stores = storage.stores();
  KvHostMoveSize out = size_kv_host_move(*stores.main_kv, *stores.host_kv_extents, bundle.main);
  if (bundle.has_backend) {
    const KvHostMoveSize b = size_kv_host_move(*stores.backend_kv, *stores.host_kv_extents, bundle.backend);
    // Pages stay separate per plane while bytes are summed: 4 Main and 2 Backend pages report 4
    // and 2, but restore_bytes covers all 6, each at its own plane's stride.
    out.backend_device_pages = b.device_pages;
    out.host_bytes += b.host_bytes;
    out.host_release_bytes += b.host_release_bytes;
    out.restore_bytes += b.restore_bytes;
  }
  return out;
}

KvHostMoveSize size_owner_kv_actions(const SequenceStorage& storage, const OwnerKvActions& actions) {
  KvHostMoveSize out;
  const SequenceStorageStores& stores = storage.stores();
  if (stores.host_kv_extents == nullptr) return out;
  // Both planes add their bytes to the same result, while the page counter is passed in so that
  // each plane fills its own.
  const auto add = [&](std::span<const PressureKvAction> list, const KvAddressSpaceTable* table,
                       std::uint32_t& device_pages) {
    // Comes before the null check, so a missing table is an error only when there are actions for
    // it.
    if (list.empty()) return;
    if (table == nullptr) no_backend_store();
    const KvHostMoveSize plane =
        size_pressure_kv_actions(list, pressure_host_page_bytes(*stores.host_kv_extents, table->page_store()));
    device_pages += plane.device_pages;
    out.host_bytes += plane.host_bytes;
    out.host_release_bytes += plane.host_release_bytes;
    out.restore_bytes += plane.restore_bytes;
  };
  add(actions.main, stores.main_kv, out.device_pages);
  add(actions.backend, stores.backend_kv, out.backend_device_pages);
  return out;
}

void release_owner_kv_host_copies(SequenceStorage& storage, const KvAddressBundle& bundle,
                                  OwnerKvActions actions, KvPlaneWork& main, KvPlaneWork& backend) {
  // No transfer stream is given, so the list should hold only actions that copy nothing, such as
  // those from take_host_releases.
  prepare_planes(storage, bundle, std::move(actions), main, backend, nullptr);
}

void release_planned_kv_host_copies(SequenceStorage& storage, const KvAddressBundle& bundle,
                                    std::optional<OwnerKvActions>& planned, KvPlaneWork& main,
                                    KvPlaneWork& backend) {
  if (!planned) return;
  // The moves remain in the plan, ready for a later issue_owner_kv_moves with the same two works,
  // which appends them behind these releases.
  OwnerKvActions releases = planned->take_host_releases();
  if (!releases.empty()) release_owner_kv_host_copies(storage, bundle, std::move(releases), main, backend);
}

void issue_owner_kv_moves(SequenceStorage& storage, const KvAddressBundle& bundle, OwnerKvActions actions,
                          KvPlaneWork& main, KvPlaneWork& backend, cudaStream_t transfer) {
  prepare_planes(storage, bundle, std::move(actions), main, backend, transfer);
}

MovedKvPages commit_owner_kv(SequenceStorage& storage, KvPlaneWork& main, KvPlaneWork& backend) noexcept {
  const SequenceStorageStores& stores = storage.stores();
  MovedKvPages pages;
  // The Main store is used even when its work is empty, so it must exist; the Backend store is
  // needed only for Backend actions.
  pages.main = commit_plane(stores.main_kv->page_store(), stores.host_kv_extents, main);
  if (!backend.actions.empty()) {
    // prepare_planes refuses Backend actions without a Backend store, so this state means a broken
    // work, and a noexcept function has no way to report it.
    if (stores.backend_kv == nullptr) std::terminate();
    pages.backend = commit_plane(stores.backend_kv->page_store(), stores.host_kv_extents, backend);
  }
  return pages;
}

}  // namespace drelix::models::qwen3_5
